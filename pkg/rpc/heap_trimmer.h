// Gives heap memory freed after a burst back to the system. The allocator keeps freed memory in
// its arenas (one per loop thread) for reuse, and returns it only from the top of a heap; after
// thousands of stalled requests, unread replies and their connections are gone, that can be
// hundreds of MiB the process will not need again soon. Trimming walks the free lists and costs
// page faults on the next growth, so it runs only when a loop goes idle after what the loops hold
// dropped by several MiB since the last trim, and at most once a second per loop.
//
// Owned by one event loop and used on its thread only; trimming itself is thread-safe.
#ifndef KMS_PKG_RPC_HEAP_TRIMMER_H_
#define KMS_PKG_RPC_HEAP_TRIMMER_H_

#include <chrono>
#include <cstddef>

namespace kms::rpc::internal {

class HeapTrimmer {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes what the loops hold now: bytes charged to the shared budget (requests and queued
  // replies) and connections open. Cheap; called once per loop iteration.
  void Observe(size_t budget_bytes, size_t connections);
  // True once enough was freed since the last trim for one to be worth it.
  bool Pending() const { return peak_ - now_ >= kTrimAfter; }
  // Pending and allowed at `now`.
  bool Due(Clock::time_point now) const { return Pending() && now >= next_allowed_; }
  // The earliest time the next trim may run.
  Clock::time_point next_allowed() const { return next_allowed_; }
  // Returns free heap memory to the system now.
  void Trim(Clock::time_point now);

 private:
  // Freed bytes worth a trim, and the heap an open connection may cost beyond its budgeted
  // bytes (HTTP/2 session, header tables, streams, a full output buffer), at its largest: a few
  // hundred connections leaving make a trim due.
  static constexpr size_t kTrimAfter = 16 << 20;
  static constexpr size_t kConnectionFootprint = 64 << 10;
  static constexpr Clock::duration kMinInterval = std::chrono::seconds(1);

  size_t now_ = 0;   // the footprint last observed
  size_t peak_ = 0;  // its highest value since the last trim
  Clock::time_point next_allowed_{};
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_HEAP_TRIMMER_H_
