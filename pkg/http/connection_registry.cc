#include "pkg/http/connection_registry.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "pkg/budget/try_add.h"

namespace kms::http {

bool ConnectionRegistry::Member::Acquire(size_t bytes) {
  if (registry_ != nullptr) return registry_->Acquire(*this, bytes);
  held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void ConnectionRegistry::Member::Release(size_t bytes) {
  if (registry_ != nullptr) return registry_->Release(*this, bytes);
  // Unregistered (or removed already, which gave back everything it held).
  const size_t held = held_.load(std::memory_order_relaxed);
  held_.store(held - std::min(held, bytes), std::memory_order_relaxed);
}

ConnectionRegistry::ConnectionRegistry(size_t max_connections, size_t memory_budget,
                                       CloseObserver on_close)
    : max_connections_(std::max<size_t>(max_connections, 1)),
      memory_budget_(memory_budget),
      on_close_(std::move(on_close)) {}

void ConnectionRegistry::Add(const std::shared_ptr<Member>& m, Clock::time_point now) {
  m->Touch(now);
  size_t excess = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m->registry_ = this;
    members_.push_back(m);
    m->pos_ = std::prev(members_.end());
    if (members_.size() > max_connections_) excess = members_.size() - max_connections_;
  }
  if (excess != 0) ShedIdlest(excess, m.get());
}

void ConnectionRegistry::Remove(Member& m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (m.registry_ != this) return;
    members_.erase(m.pos_);
    m.registry_ = nullptr;
  }
  used_.fetch_sub(m.held_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

std::vector<std::shared_ptr<ConnectionRegistry::Member>> ConnectionRegistry::Snapshot() const {
  std::vector<std::shared_ptr<Member>> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.reserve(members_.size());
  for (const std::weak_ptr<Member>& w : members_) {
    if (std::shared_ptr<Member> p = w.lock()) all.push_back(std::move(p));
  }
  return all;
}

size_t ConnectionRegistry::ShedIdlest(size_t n) { return ShedIdlest(n, nullptr); }

size_t ConnectionRegistry::ShedIdlest(size_t n, const Member* spare) {
  std::vector<std::shared_ptr<Member>> all = Snapshot();
  // Members on their way out already make room.
  std::erase_if(all, [&](const std::shared_ptr<Member>& p) {
    if (!p->shedding() && p.get() != spare) return false;
    if (p->shedding() && n != 0) --n;
    return true;
  });
  // Other threads keep touching members while this sorts: order copies of the times, since a
  // comparison whose answers change mid-sort lets the sort run past the ends of the vector.
  struct Candidate {
    Clock::rep last_active;
    Member* member;
  };
  std::vector<Candidate> idlest;
  idlest.reserve(all.size());
  for (const std::shared_ptr<Member>& p : all) {
    idlest.push_back({p->last_active_.load(std::memory_order_relaxed), p.get()});
  }
  n = std::min(n, idlest.size());
  std::nth_element(
      idlest.begin(), idlest.begin() + static_cast<ptrdiff_t>(n), idlest.end(),
      [](const Candidate& a, const Candidate& b) { return a.last_active < b.last_active; });
  size_t shed = 0;
  for (size_t i = 0; i < n; ++i) {
    Member* m = idlest[i].member;
    // Another thread may have chosen it meanwhile; each member is shed once.
    if (m->shedding_.exchange(true, std::memory_order_relaxed)) continue;
    m->Shed(CloseReason::kDescriptorPressure);
    ++shed;
  }
  return shed;
}

bool ConnectionRegistry::TryCharge(size_t bytes) {
  return budget::TryAdd(used_, bytes, memory_budget_);
}

bool ConnectionRegistry::Acquire(Member& m, size_t bytes) {
  if (TryCharge(bytes)) {
    m.held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  std::vector<std::shared_ptr<Member>> all = Snapshot();
  const size_t want = used_.load(std::memory_order_relaxed) + bytes;
  const size_t shortfall = want > memory_budget_ ? want - memory_budget_ : 0;
  const size_t mine = m.held() + bytes;
  size_t freeing = 0;
  // Copies of what the others hold: they change while this sorts (see ShedIdlest).
  struct Holder {
    size_t held;
    Member* member;
  };
  std::vector<Holder> bigger;
  for (const std::shared_ptr<Member>& p : all) {
    if (p.get() == &m) continue;
    const size_t held = p->held();
    if (p->shedding()) {
      freeing += held;  // about to be given back
    } else if (held > mine) {
      bigger.push_back({held, p.get()});
    }
  }
  // The most held first.
  std::sort(bigger.begin(), bigger.end(),
            [](const Holder& a, const Holder& b) { return a.held > b.held; });
  size_t enough = 0;
  size_t would_free = freeing;
  while (enough < bigger.size() && would_free < shortfall) would_free += bigger[enough++].held;
  if (would_free < shortfall) return false;  // the one asking holds the most of what is left
  for (size_t i = 0; i < enough; ++i) {
    Member* other = bigger[i].member;
    if (other->shedding_.exchange(true, std::memory_order_relaxed)) continue;
    other->Shed(CloseReason::kMemoryBudget);
  }
  // Charged past the budget by what the shed connections are about to give back.
  used_.fetch_add(bytes, std::memory_order_relaxed);
  m.held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void ConnectionRegistry::Release(Member& m, size_t bytes) {
  const size_t held = m.held_.load(std::memory_order_relaxed);
  bytes = std::min(bytes, held);
  m.held_.fetch_sub(bytes, std::memory_order_relaxed);
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

void ConnectionRegistry::DrainAll() {
  for (const std::shared_ptr<Member>& m : Snapshot()) m->StopKeepAlive();
}

void ConnectionRegistry::CountClose(CloseReason reason) const {
  if (on_close_) on_close_(reason);
}

size_t ConnectionRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return members_.size();
}

}  // namespace kms::http
