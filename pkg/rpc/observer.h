// Hooks through which a Server reports what it does (connections, TLS handshakes, calls) to an
// outside observer such as a metrics collector, without the transport knowing what is done with
// the events. Each reason an event carries is an enumeration with its name beside it, for
// observers that label what they count.
//
// Threads: the server tells its ServerObserver the methods it serves as services are registered,
// before serving, on the registering thread. It asks for one LoopObserver per event loop, on the
// thread that calls Serve, before that loop runs. Every event of a loop then goes to its own
// LoopObserver on that loop's thread only, so an implementation can count with plain
// single-writer stores and needs no lock. The events run inline on the call path: they must be
// quick, must not block and should not allocate.
#ifndef KMS_PKG_RPC_OBSERVER_H_
#define KMS_PKG_RPC_OBSERVER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "absl/status/status.h"

namespace kms::rpc {

// A method the server serves, as observers see it: `index` numbers the server's methods densely
// from 0 in the order they were registered, so counters can live in an array; `path` is
// "/package.Service/Method". Valid for the life of the server.
struct ObservedMethod {
  std::size_t index = 0;
  std::string_view path;
};

// Why a TLS handshake failed, in classes an operator can act on.
enum class HandshakeFailure {
  kNoCertificate,    // the client sent no certificate
  kUnknownCa,        // the client's certificate does not chain to a trusted authority
  kProtocolVersion,  // no protocol version both sides accept (e.g. a TLS 1.1 client)
  kOther,            // anything else: a bad certificate, no HTTP/2 offered, the peer hung up
};
// The failures' names, by value.
inline constexpr std::array<std::string_view, 4> kHandshakeFailureNames = {
    "no_certificate", "unknown_ca", "protocol_version", "other"};
static_assert(kHandshakeFailureNames.size() ==
                  static_cast<std::size_t>(HandshakeFailure::kOther) + 1,
              "a name for every failure (kOther stays last)");

// Why the server closed a connection of its own accord.
enum class ReclaimReason {
  kHandshakeTimeout,  // no TLS handshake and HTTP/2 preface within handshake_timeout
  kIdle,              // no request within idle_timeout of its preface
  kPressure,          // the idlest connection when descriptors ran short
};
// The reasons' names, by value.
inline constexpr std::array<std::string_view, 3> kReclaimReasonNames = {"handshake_timeout", "idle",
                                                                        "pressure"};
static_assert(kReclaimReasonNames.size() == static_cast<std::size_t>(ReclaimReason::kPressure) + 1,
              "a name for every reason (kPressure stays last)");

// Why the server gave up on a call before its request ended.
enum class ShedReason {
  kBudget,        // the request buffer budget ran out and the call held the most, least finished
  kDeadline,      // the request did not arrive by its grpc-timeout or the receive time limit
  kReplyBacklog,  // the client left more replies unread than its share: its connection closed
};
// The reasons' names, by value.
inline constexpr std::array<std::string_view, 3> kShedReasonNames = {"budget", "deadline",
                                                                     "reply_backlog"};
static_assert(kShedReasonNames.size() == static_cast<std::size_t>(ShedReason::kReplyBacklog) + 1,
              "a name for every reason (kReplyBacklog stays last)");

// The events of one event loop. Called on that loop's thread only.
class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  // A connection was accepted (`tls`: it speaks TLS).
  virtual void ConnectionOpened(bool tls) = 0;
  // A connection opened earlier was closed, for whatever reason.
  virtual void ConnectionClosed(bool tls) = 0;
  // A TLS handshake failed; its connection is closed (and reported by ConnectionClosed).
  virtual void HandshakeFailed(HandshakeFailure reason) = 0;
  // A request message was refused because it announced more bytes than the size limit allows.
  virtual void MessageTooLarge() = 0;
  // A call was answered with `code`, `elapsed` after its request headers began. `method` is the
  // served method the call named, or null when it named none.
  virtual void CallEnded(const ObservedMethod* method, absl::StatusCode code,
                         std::chrono::steady_clock::duration elapsed) = 0;
  // The server is closing a connection of its own accord, to free its descriptor; it is then
  // reported by ConnectionClosed too. Ignored unless overridden.
  virtual void ConnectionReclaimed(ReclaimReason /*reason*/) {}
  // A call was given up for `reason`: answered early and its stream reset, or its connection
  // closed with its reply unsent. Rare; a default that counts nothing for observers that do
  // not care.
  virtual void StreamShed(ShedReason /*reason*/) {}
};

// Learns the methods a server serves and hands each event loop of it its LoopObserver.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // The server's methods so far, by index (`methods[i].index == i`), each time a service is
  // registered: a later call lists every method of an earlier one and more. Called on the
  // registering thread, before serving. Ignored unless overridden.
  virtual void MethodsRegistered(std::span<const ObservedMethod> /*methods*/) {}
  // A new loop's observer, owned by this ServerObserver and valid for as long as it lives.
  // Called on the thread calling Serve, once per loop, before the loop serves.
  virtual LoopObserver* NewLoop() = 0;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_OBSERVER_H_
