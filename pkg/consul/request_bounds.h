// What limits one request to the agent besides the transport's own timings: a deadline, and an
// interrupt its owner can trip from another thread to end the request at once.
//
// Threads: an Interrupt is shared by the thread that trips it and the threads whose requests it
// bounds; a lock of its own guards the requests it knows and its state. It must outlive every
// request bound to it. RequestBounds is a plain value.
#ifndef KMS_PKG_CONSUL_REQUEST_BOUNDS_H_
#define KMS_PKG_CONSUL_REQUEST_BOUNDS_H_

#include <chrono>
#include <mutex>
#include <vector>

typedef void CURLM;

namespace kms::consul {

// Ends the requests bound to it: once tripped, a request in flight fails at once with "request
// cancelled", and a later one fails the same way without being sent.
class Interrupt {
 public:
  Interrupt() = default;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // Idempotent; may be called from any thread.
  void Trip();
  bool Tripped() const;

  // For the transport: `multi` runs a request bound to this interrupt until Leave. Returns false
  // (and keeps nothing) when the interrupt has already tripped.
  bool Enter(CURLM* multi);
  void Leave(CURLM* multi);
  // Wakes every request in flight so it looks at its bounds again; trips nothing.
  void WakeAll();

 private:
  // Wakes every request in flight; mu_ must be held.
  void WakeLocked();

  mutable std::mutex mu_;
  bool tripped_ = false;        // guarded by mu_
  std::vector<CURLM*> active_;  // guarded by mu_
};

// The limits of one request or of one sequence of requests sharing a budget.
struct RequestBounds {
  // Past it a request fails with "request deadline exceeded", in flight or not yet sent.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Optional; see Interrupt.
  Interrupt* stop = nullptr;

  // True once the deadline has passed or the interrupt has tripped: nothing more should be sent.
  bool Spent() const {
    return (stop != nullptr && stop->Tripped()) || std::chrono::steady_clock::now() >= deadline;
  }
};

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_REQUEST_BOUNDS_H_
