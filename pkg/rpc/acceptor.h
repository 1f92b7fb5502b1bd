// Accepting for one event loop from the listening socket all loops share (each polls it with
// EPOLLEXCLUSIVE, so one idle loop wakes per new connection): a batch of connections per
// wake-up, each configured (TCP keep-alive) and handed to the loop. When accepting fails for
// want of descriptors while a caller waits, the loop is asked to make room (close an idle
// connection, here or through another loop), and when it cannot, the caller is let in on a
// reserve descriptor (/dev/null, kept open for this). Only when nothing can be closed and the
// reserve is spent does it back off: the listener is left alone 5 ms doubling to 1 s, or until
// a connection of the loop closes. Past the connection mark each new connection also has the
// loop make room. Errors that concern one pending connection are skipped; any other ends
// accepting through `fail`.
//
// Owned by its loop; loop thread only.
#ifndef KMS_PKG_RPC_ACCEPTOR_H_
#define KMS_PKG_RPC_ACCEPTOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace kms::rpc::internal {

class Acceptor {
 public:
  // What accepting asks of its loop.
  struct Hooks {
    // Serves a freshly accepted (non-blocking) socket.
    std::function<void(int fd)> adopt;
    // Makes room for a caller when descriptors ran short (`err`) or the connection mark is
    // reached (`err` 0). True when a connection was closed in this loop, so accepting again
    // may succeed at once.
    std::function<bool(int err)> make_room;
    // Whether more connections are open (all loops together) than the connection mark.
    std::function<bool()> over_mark;
    // The rare messages about accepting (the back-off).
    std::function<void(std::string_view message)> log;
    // Accepting failed for good.
    std::function<void(absl::Status status)> fail;
  };

  // Accepts from `listen_fd` (named `listen_addr` in errors) for the loop polling `epoll_fd`,
  // where the listener's events carry `tag`.
  Acceptor(int listen_fd, std::string listen_addr, int epoll_fd, uint64_t tag, Hooks hooks);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Polls the listener; accepting fails for good (`fail`) when it cannot.
  void Listen();
  // Takes the connections waiting, up to a batch.
  void Accept();
  // Stops polling the listener for good: the server is draining. Accept and Listen do nothing
  // afterwards.
  void Close();
  // Whether the listener is polled (false while backing off).
  bool listening() const { return listening_; }
  // A descriptor of the loop was freed: the reserve takes it back first; with the reserve
  // held, polling resumes (when `may_listen`) so that a caller waiting in the backlog is let in
  // at once instead of after the back-off.
  void DescriptorFreed(bool may_listen);
  // Polls the listener again once the back-off has passed at `now`.
  void ResumeIfDue(std::chrono::steady_clock::time_point now);
  // When the back-off ends; time_point::max() while listening or once closed.
  std::chrono::steady_clock::time_point resume_at() const {
    return listening_ || closed_ ? std::chrono::steady_clock::time_point::max() : backoff_until_;
  }

 private:
  // Whether a connection waits in the listener's queue.
  bool CallerWaiting() const;
  // Hands `fd` to the loop; the back-off starts over.
  void Adopt(int fd);
  // Stops polling the listener for the next back-off period after `err`.
  void BackOff(int err);
  void Fail(int err);

  const int listen_fd_;
  const std::string listen_addr_;
  const int epfd_;
  const uint64_t tag_;
  const Hooks hooks_;
  // Kept open so that a caller can be let in when descriptors ran out and nothing can be
  // closed; -1 while spent.
  int reserve_fd_ = -1;
  bool listening_ = false;
  bool closed_ = false;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point backoff_until_{};
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_ACCEPTOR_H_
