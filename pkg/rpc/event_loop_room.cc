// EventLoop's making of room: the connections it owns by age (in handshake, past their preface
// without a call, and those that made calls, idlest first), the choice of the one to close
// when descriptors run short or the connection mark is reached, asking other loops when it has
// none, and the report of what was closed.
#include <algorithm>
#include <string>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/event_loop.h"

namespace kms::rpc::internal {
namespace {

// Connections that made calls looked at, idlest first, for one without a call in flight: those
// with calls in flight are rare at the idle end of the list, and the walk must stay short.
constexpr int kVictimScan = 64;
// Connections closed to make room are reported at most this often per loop.
constexpr std::chrono::seconds kReclaimLogPeriod(10);

int64_t Nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool EventLoop::MakeRoom(int err) {
  if (Connection* victim = Victim(false)) {
    Reclaim(victim, ReclaimReason::kPressure);
    LogReclaimed(err);
    return true;
  }
  // Connections that never made a call go first, wherever they are: ask the loop holding the
  // oldest.
  EventLoop* holder = nullptr;
  int64_t oldest = INT64_MAX;
  for (EventLoop* loop : shared_->loops) {
    if (loop != this && loop->oldest_unproven() < oldest) {
      holder = loop;
      oldest = loop->oldest_unproven();
    }
  }
  if (holder != nullptr) {
    holder->RequestRoom(false);
    return false;
  }
  // Below the real limit connections that made calls keep their descriptors.
  if (err == 0) return false;
  if (Connection* victim = Victim(true)) {
    Reclaim(victim, ReclaimReason::kPressure);
    LogReclaimed(err);
    return true;
  }
  for (EventLoop* loop : shared_->loops) {
    if (loop != this) loop->RequestRoom(true);
  }
  return false;
}

Connection* EventLoop::Victim(bool any_idle) const {
  // The front of each list has waited longest; one accepted in this turn had no chance to
  // speak (its bytes are read in a later turn) and is likely the caller room is made for.
  Connection* victim = handshaking_.front();
  if (victim != nullptr && victim->accepted_turn() == turn_) victim = nullptr;
  Connection* fresh = fresh_.front();
  if (fresh != nullptr && fresh->accepted_turn() != turn_ &&
      (victim == nullptr || fresh->since() < victim->since())) {
    victim = fresh;
  }
  if (victim != nullptr || !any_idle) return victim;
  int scanned = 0;
  for (Connection* c = used_.front(); c != nullptr && scanned < kVictimScan;
       c = Connection::AgeList::Next(c), ++scanned) {
    if (!c->busy()) return c;
  }
  return nullptr;
}

void EventLoop::Reclaim(Connection* c, ReclaimReason reason) {
  if (observer_ != nullptr) observer_->ConnectionReclaimed(reason);
  // A client that has not sent its preface in all that time is not told why.
  if (reason == ReclaimReason::kHandshakeTimeout) {
    c->Close();
  } else {
    c->GoAway();
  }
}

void EventLoop::LogReclaimed(int err) {
  ++reclaimed_unlogged_;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_reclaim_log_) return;
  next_reclaim_log_ = now + kReclaimLogPeriod;
  const std::string cause = err > 0 ? errors::ErrnoText(err)
                            : err == 0
                                ? fmt::format("{} connections open", shared_->max_connections)
                                : std::string("another loop is short of descriptors");
  Log(fmt::format("accept tcp {}: {}; closed {} idle connection(s) to make room",
                  shared_->listen_addr, cause, reclaimed_unlogged_));
  reclaimed_unlogged_ = 0;
}

void EventLoop::PublishOldest() {
  unproven_changed_ = false;
  int64_t oldest = INT64_MAX;
  if (Connection* h = handshaking_.front()) oldest = Nanos(h->since());
  if (Connection* f = fresh_.front()) oldest = std::min(oldest, Nanos(f->since()));
  oldest_unproven_.store(oldest, std::memory_order_relaxed);
}

void EventLoop::Move(Connection* c, Connection::Phase from) {
  ListOf(from).Remove(c);
  ListOf(c->phase()).PushBack(c);
  if (from != Connection::Phase::kUsed) unproven_changed_ = true;
}

}  // namespace kms::rpc::internal
