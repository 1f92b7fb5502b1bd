// The open connections of one HTTP endpoint and what each holds, so that when a shared resource
// runs short the endpoint ends the connections that cost most and did least, never the next
// small, complete request:
//  - descriptors: past max_connections open, or when accepting fails for want of descriptors,
//    the connections that have done nothing for longest (no byte received, no reply sent) are
//    ended at once, so new callers get in;
//  - request memory: what connections hold buffered beyond their allowance is charged to one
//    budget. When it is spent, the connections holding more than the one asking (most first)
//    are ended to make room; when none does, the
//    one asking gives up its request. Bytes of connections being ended count as freed already,
//    so the total may pass the budget by what they still hold, until they let go of it.
//
// Threads: every method may be called from any thread. The member list has a lock of its own,
// held only to add, remove and copy it; choosing and a member's Shed happen after it is
// released, and a member's shedding flag makes sure it is chosen once. A
// member's figures are relaxed atomics (they order nothing else). Members register themselves
// and must remove themselves before they are destroyed; the registry must outlive them.
#ifndef KMS_PKG_HTTP_CONNECTION_REGISTRY_H_
#define KMS_PKG_HTTP_CONNECTION_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/http/close_reason.h"
#include "pkg/http/request_memory.h"

namespace kms::http {

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection as the registry sees it. Its RequestMemory charges the registry's budget
  // (without limit while it is not registered).
  class Member : public RequestMemory {
   public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Ends the connection for `reason` on its own thread; must only hand the work over (post)
    // and return. Called at most once per member, from any thread.
    virtual void Shed(CloseReason reason) = 0;
    // The endpoint is stopping: end the connection after its current reply, or now when it is
    // between requests; on its own thread, like Shed. A member without replies to finish has
    // nothing to do.
    virtual void StopKeepAlive() {}

    // Something happened on the connection at `now` (bytes arrived, a reply went out).
    void Touch(Clock::time_point now) {
      last_active_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    // Bytes charged to the budget now.
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    // Whether the registry chose it to be shed.
    bool shedding() const { return shedding_.load(std::memory_order_relaxed); }

    bool Acquire(size_t bytes) final;
    void Release(size_t bytes) final;

   private:
    friend class ConnectionRegistry;

    std::atomic<Clock::rep> last_active_{0};
    std::atomic<size_t> held_{0};
    std::atomic<bool> shedding_{false};
    ConnectionRegistry* registry_ = nullptr;          // set by Add, before any other thread sees it
    std::list<std::weak_ptr<Member>>::iterator pos_;  // guarded by registry_->mu_
  };

  // At most `max_connections` (at least 1) stay open; `memory_budget` bytes may be charged.
  // `on_close`, when set, is what CountClose tells.
  ConnectionRegistry(size_t max_connections, size_t memory_budget, CloseObserver on_close = {});
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Registers `m`, active at `now`, then sheds the connections idle longest beyond
  // max_connections (never `m`).
  void Add(const std::shared_ptr<Member>& m, Clock::time_point now);
  // Unregisters `m` (from its destructor at the latest) and gives back what it held.
  void Remove(Member& m);

  // Makes `n` connections give back their descriptors: sheds the ones that have done nothing
  // for longest, for kDescriptorPressure; those being shed already count. Returns how many it
  // shed.
  size_t ShedIdlest(size_t n);

  // Asks every member to end once its current reply is out (Member::StopKeepAlive).
  void DrainAll();

  // Tells the observer of a connection ended for `reason` (shed, or past a deadline).
  void CountClose(CloseReason reason) const;

  size_t size() const;
  size_t max_connections() const { return max_connections_; }
  size_t memory_budget() const { return memory_budget_; }
  // Bytes charged now (may pass the budget while shed connections still hold theirs).
  size_t memory_used() const { return used_.load(std::memory_order_relaxed); }

 private:
  bool Acquire(Member& m, size_t bytes);
  void Release(Member& m, size_t bytes);
  bool TryCharge(size_t bytes);
  // Every member, held strongly; taken under the lock, dropped after it (a member's last owner
  // may be this, and its destructor removes it).
  std::vector<std::shared_ptr<Member>> Snapshot() const;
  // ShedIdlest, never shedding `spare`.
  size_t ShedIdlest(size_t n, const Member* spare);

  const size_t max_connections_;
  const size_t memory_budget_;
  const CloseObserver on_close_;
  std::atomic<size_t> used_{0};
  mutable std::mutex mu_;
  std::list<std::weak_ptr<Member>> members_;  // guarded by mu_
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_CONNECTION_REGISTRY_H_
