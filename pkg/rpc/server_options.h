// The limits and settings of a Server, in a header of their own so that the transport's pieces
// (session, calls, budget, loops) can read them without depending on the server above them.
#ifndef KMS_PKG_RPC_SERVER_OPTIONS_H_
#define KMS_PKG_RPC_SERVER_OPTIONS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/rpc/credentials.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/service.h"

namespace kms::rpc {

// Limits and settings of a Server. The defaults are those of a stock gRPC server where it has
// one; where it has none (it bounds streams and memory by other means) they are chosen so that a
// single client cannot make the process hold more than a few MiB for its connection.
struct ServerOptions {
  // Streams one connection may have open at once (HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS).
  // Clients queue calls beyond it.
  uint32_t max_concurrent_streams = 100;
  // Largest request header block, counted as HTTP/2 does (name + value + 32 per field); a call
  // with more is answered 8 ResourceExhausted. Header compression lets a few bytes stand for
  // kilobytes, so a block over twice this, or a connection's fifth block over it, closes the
  // connection at once (GOAWAY ENHANCE_YOUR_CALM) and nothing more of it is decoded.
  uint32_t max_header_list_size = 8 * 1024;
  // Largest request message; a call announcing more is answered 8 ResourceExhausted as soon as
  // its length prefix arrives, before any of it is buffered.
  uint32_t max_receive_message_size = 4 * 1024 * 1024;
  // Request bytes each new stream may send before the server grants more (HTTP/2
  // SETTINGS_INITIAL_WINDOW_SIZE). Small requests never wait for credit; larger ones get it as
  // they arrive.
  uint32_t initial_stream_window = 16 * 1024;
  // Request bytes one connection may hold buffered before only its oldest unfinished request
  // gets more flow-control credit, so calls never deadlock; also the most status replies its
  // client may leave unread before the server stops reading its requests until it takes them.
  size_t connection_buffer_budget = 1024 * 1024;
  // Bytes all connections together may hold for their clients: buffered requests, flow-control
  // credit granted beyond the initial window, queued replies. Past it, a few calls at a time get
  // more credit, and connections holding more than their fair share have their unfinished calls
  // shed (8 ResourceExhausted); a call whose request has fully arrived is never shed. Buffers stay
  // below about twice this budget: 128 MiB with the defaults. Must be at least
  // `max_receive_message_size`. The scheme in full: pkg/rpc/buffer_budget.h.
  size_t process_buffer_budget = 64 * 1024 * 1024;
  // The longest a request may take to arrive, from its first header to its end, when the
  // client's grpc-timeout does not end it sooner. A request still arriving then is answered
  // 4 DeadlineExceeded, its stream reset and its bytes freed. Generous, for large requests on
  // slow links; it bounds how long a stalled stream can hold memory.
  std::chrono::milliseconds request_receive_timeout = std::chrono::seconds(30);
  // A connection that has not completed its TLS handshake and HTTP/2 preface within this time
  // is closed.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(120);
  // A connection that has sent no request within this time of its preface is closed with
  // GOAWAY NO_ERROR (a gRPC client connects again when it has a call). A connection that has
  // made a call is never closed for idleness: gRPC clients keep theirs for the next call. A
  // minute leaves a client that connects ahead of its first call ample time, and bounds what
  // connections that never call can hold.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // Open connections (all loops together) past which each newly accepted one makes the server
  // close the connection that never made a call and has waited longest, if there is one, so
  // that part of the descriptors stays free for the process's other work. 0: three quarters of
  // the descriptor limit (RLIMIT_NOFILE) when Serve starts. Apart from this mark, a loop that
  // cannot accept for want of descriptors closes such a connection, or else the idlest one
  // without a call in flight, to let the waiting caller in; connections with calls in flight
  // are never closed to make room.
  size_t max_connections = 0;
  // Event loops (threads) serving connections; 0 means one per CPU the process may run on.
  int event_loops = 0;
  // TLS credentials; null serves plain HTTP/2.
  std::shared_ptr<const ServerCredentials> credentials = nullptr;
  // Runs around every call when set; see UnaryServerInterceptor.
  UnaryServerInterceptor interceptor = nullptr;
  // Receives the rare messages about the server itself (accept errors it backs off from, a
  // handler that threw). Never called per successful call. May be called from any loop thread
  // concurrently. Null drops them.
  std::function<void(std::string_view message)> error_log = nullptr;
  // Told about connections, handshakes and calls when set (see observer.h); not owned, must
  // outlive the server. Null costs nothing on the call path.
  ServerObserver* observer = nullptr;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_SERVER_OPTIONS_H_
