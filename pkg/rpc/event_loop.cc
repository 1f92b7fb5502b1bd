#include "pkg/rpc/event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/accept_errors.h"
#include "pkg/net/socket_options.h"
#include "pkg/rpc/connection.h"
#include "pkg/rpc/transport.h"
#include "pkg/signals/sigpipe_guard.h"

namespace kms::rpc::internal {
namespace {

// epoll user data of the loop's own descriptors; connections use their address.
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWakeTag = 2;
constexpr uint64_t kTimerTag = 3;

constexpr int kMaxEvents = 256;
// Connections taken per wake-up of the listener, so one loop cannot starve its clients.
constexpr int kAcceptBatch = 64;
// Bytes read from a socket at once; also the most request data one read hands to HTTP/2.
constexpr size_t kReadBufferSize = 64 * 1024;
// TCP keep-alive on accepted connections: first probe after 15 s idle, then every 15 s.
constexpr std::chrono::seconds kKeepAlive(15);
// How often credit withheld for the shared request budget is retried: room freed by another
// loop is not announced. A retry round runs only when at least kBudgetRetryRoom bytes or a pass
// are free, so a budget held full costs a couple of loads per period, not a walk over every
// waiting connection.
constexpr std::chrono::milliseconds kBudgetRetry(2);
constexpr size_t kBudgetRetryRoom = 4096;
// Connections that made calls looked at, idlest first, for one without a call in flight: those
// with calls in flight are rare at the idle end of the list, and the walk must stay short.
constexpr int kVictimScan = 64;
// Connections closed to make room are reported at most this often per loop.
constexpr std::chrono::seconds kReclaimLogPeriod(10);

int64_t Nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// How often connections holding bytes are asked to shed while the shared budget is over its
// limit: other loops' connections may hold the excess, and only their own loop can shed it.
constexpr std::chrono::milliseconds kShedInterval(10);
// How often connections with calls still receiving are looked at otherwise: the budget may go
// over its limit through another loop's connections, which does not wake this one.
constexpr std::chrono::milliseconds kWatchInterval(100);

}  // namespace

EventLoop::EventLoop(const LoopShared* shared) : shared_(shared), read_buffer_(kReadBufferSize) {}

absl::StatusOr<std::unique_ptr<EventLoop>> EventLoop::Create(const LoopShared* shared) {
  std::unique_ptr<EventLoop> loop(new EventLoop(shared));
  if (shared->options->observer != nullptr) loop->observer_ = shared->options->observer->NewLoop();
  loop->epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd_ < 0) return errors::OpError("epoll_create1", errno);
  loop->wakefd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->wakefd_ < 0) return errors::OpError("eventfd", errno);
  loop->timerfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (loop->timerfd_ < 0) return errors::OpError("timerfd_create", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, loop->wakefd_, &ev) != 0) {
    return errors::OpError("epoll_ctl", errno);
  }
  ev.data.u64 = kTimerTag;
  if (::epoll_ctl(loop->epfd_, EPOLL_CTL_ADD, loop->timerfd_, &ev) != 0) {
    return errors::OpError("epoll_ctl", errno);
  }
  // Without it (no /dev/null in a sandbox) callers still get in, only not before another loop
  // or a closing connection has freed a descriptor.
  loop->reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return loop;
}

EventLoop::~EventLoop() {
  for (auto& c : connections_) {
    if (observer_ != nullptr) observer_->ConnectionClosed(tls());
    c->Shutdown();
  }
  connections_.clear();
  graveyard_.clear();
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
  if (timerfd_ >= 0) ::close(timerfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  // A full counter already means a pending wake-up, so a failed write changes nothing.
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof(one));
}

void EventLoop::RequestRoom(bool any_idle) {
  room_wanted_.fetch_or(any_idle ? 2 : 1, std::memory_order_relaxed);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof(one));
}

void EventLoop::Log(std::string_view message) const {
  if (shared_->options->error_log) shared_->options->error_log(message);
}

void EventLoop::AddListener() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, shared_->listen_fd, &ev) == 0) {
    listening_ = true;
    return;
  }
  fatal_ = true;
  shared_->on_fatal(absl::UnknownError(
      fmt::format("accept tcp {}: {}", shared_->listen_addr, errors::ErrnoText(errno))));
}

void EventLoop::Run() {
  // A client that closes its connection while the server writes must fail that write, not end
  // the process.
  signals::SigpipeGuard sigpipe_blocked;
  AddListener();
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_relaxed) && !fatal_) {
    ++turn_;
    // Before sleeping after large releases, look once more for work; if there is none, trim.
    const bool trim =
        read_again_.empty() && trimmer_.Pending() && trimmer_.Due(std::chrono::steady_clock::now());
    int n = ::epoll_wait(epfd_, events, kMaxEvents, read_again_.empty() && !trim ? -1 : 0);
    if (n == 0 && trim) {
      trimmer_.Trim(std::chrono::steady_clock::now());
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal_ = true;
      shared_->on_fatal(errors::OpError("epoll_wait", errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        Accept();
      } else if (tag == kWakeTag) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakefd_, &v, sizeof(v));
        if (const int want = room_wanted_.exchange(0, std::memory_order_relaxed); want != 0) {
          if (Connection* victim = Victim((want & 2) != 0)) {
            Reclaim(victim, ReclaimReason::kPressure);
            LogReclaimed(-1);
            // The caller waits in the queue; the listener may not wake this loop for it.
            if (listening_) Accept();
          }
        }
      } else if (tag == kTimerTag) {
        OnTimer();
      } else {
        auto* c = reinterpret_cast<Connection*>(events[i].data.ptr);
        if (!c->dead()) c->OnEvents(events[i].events);
      }
    }
    if (!read_again_.empty()) {
      std::vector<Connection*> again;
      again.swap(read_again_);
      for (Connection* c : again) {
        c->read_again_queued_ = false;
        if (!c->dead()) c->ReadPending();
      }
    }
    if (!budget_waiters_.empty()) RetryBudgetWaiters();
    if (!watched_.empty()) TickWatched();
    for (size_t i = 0; i < dirty_.size(); ++i) {
      Connection* c = dirty_[i];
      c->dirty_ = false;
      if (!c->dead()) c->Flush();
    }
    dirty_.clear();
    graveyard_.clear();
    if (unproven_changed_) PublishOldest();
    trimmer_.Observe(shared_->budget->used(), connections_.size());
    UpdateTimer();
  }
}

void EventLoop::MarkDirty(Connection* c) {
  if (c->dirty_) return;
  c->dirty_ = true;
  dirty_.push_back(c);
}

void EventLoop::ReadAgain(Connection* c) {
  if (c->read_again_queued_) return;
  c->read_again_queued_ = true;
  read_again_.push_back(c);
}

void EventLoop::WaitForBudget(Connection* c) {
  if (c->waits_for_budget_) return;
  c->waits_for_budget_ = true;
  if (budget_waiters_.empty()) next_budget_retry_ = std::chrono::steady_clock::now() + kBudgetRetry;
  budget_waiters_.push_back(c);
}

void EventLoop::RetryBudgetWaiters() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_budget_retry_) return;
  next_budget_retry_ = now + kBudgetRetry;
  if (!shared_->budget->HasRoom(kBudgetRetryRoom)) return;
  // Oldest waiter first, so the room goes to connections in the order they began waiting.
  std::erase_if(budget_waiters_, [](Connection* c) {
    c->waits_for_budget_ = c->RetryCredit();
    return !c->waits_for_budget_;
  });
}

void EventLoop::Watch(Connection* c, std::chrono::steady_clock::time_point deadline) {
  if (!c->watched_) {
    c->watched_ = true;
    watched_.push_back(c);
  }
  if (deadline < next_tick_) next_tick_ = deadline;
  const bool over = shared_->budget->Over();
  if (over || next_tick_ == std::chrono::steady_clock::time_point::max()) {
    next_tick_ = std::min(
        next_tick_, std::chrono::steady_clock::now() + (over ? kShedInterval : kWatchInterval));
  }
}

void EventLoop::TickWatched() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_tick_) return;
  next_tick_ = std::chrono::steady_clock::time_point::max();
  // Ticking may close a connection or watch it again: go over a copy.
  std::vector<Connection*> ticking;
  ticking.swap(watched_);
  for (Connection* c : ticking) {
    c->watched_ = false;
    auto next = std::chrono::steady_clock::time_point::max();
    if (!c->dead() && c->Tick(now, &next)) Watch(c, next);
  }
}

void EventLoop::Accept() {
  // Spent on an earlier caller: taken back when a descriptor is free.
  if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(shared_->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN) return;
      // The connection died in the queue or the call was interrupted: take the next one.
      if (net::IsPerConnectionAcceptError(err)) continue;
      if (net::IsResourceAcceptError(err)) {
        // The kernel wants a descriptor before it looks at the queue: with nobody waiting there
        // is nothing to make room for, and the listener wakes this loop when someone comes.
        if (!CallerWaiting()) return;
        // A connection closed here freed a descriptor: the caller can be taken at once.
        if (MakeRoom(err)) continue;
        // Nothing here to close (another loop may have been asked to): the reserve descriptor
        // lets this caller in now.
        if (reserve_fd_ >= 0) {
          ::close(reserve_fd_);
          reserve_fd_ = -1;
          fd = ::accept4(shared_->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd >= 0) {
            Adopt(fd);
            continue;
          }
          err = errno;
          reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (err == EAGAIN || net::IsPerConnectionAcceptError(err)) continue;
        }
        // Out of descriptors or memory with nothing to free: retrying at once would spin; stop
        // polling the listener for a while (or until a connection here closes) and let
        // connections wait in the backlog.
        if (!net::IsResourceAcceptError(err)) {
          fatal_ = true;
          shared_->on_fatal(absl::UnknownError(
              fmt::format("accept tcp {}: {}", shared_->listen_addr, errors::ErrnoText(err))));
          return;
        }
        backoff_ = net::NextAcceptBackoff(backoff_);
        backoff_until_ = std::chrono::steady_clock::now() + backoff_;
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, shared_->listen_fd, nullptr);
        listening_ = false;
        Log(fmt::format("accept tcp {}: {}; retrying in {}ms", shared_->listen_addr,
                        errors::ErrnoText(err), backoff_.count()));
        return;
      }
      fatal_ = true;
      shared_->on_fatal(absl::UnknownError(
          fmt::format("accept tcp {}: {}", shared_->listen_addr, errors::ErrnoText(err))));
      return;
    }
    Adopt(fd);
    if (shared_->open_connections.load(std::memory_order_relaxed) > shared_->max_connections) {
      MakeRoom(0);
    }
  }
}

bool EventLoop::CallerWaiting() const {
  pollfd p{shared_->listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void EventLoop::Adopt(int fd) {
  backoff_ = std::chrono::milliseconds(0);
  net::ConfigureAcceptedTCP(fd, kKeepAlive, kKeepAlive);

  SSL_CTX* tls = shared_->options->credentials ? shared_->options->credentials->ctx() : nullptr;
  std::unique_ptr<Transport> transport = NewTransport(fd, tls);
  if (transport == nullptr) return;  // no TLS session could be made; the socket is closed
  if (observer_ != nullptr) observer_->ConnectionOpened(tls != nullptr);
  shared_->open_connections.fetch_add(1, std::memory_order_relaxed);
  auto conn = std::make_unique<Connection>(this, std::move(transport));
  Connection* c = conn.get();
  connections_.push_back(std::move(conn));
  c->self_it_ = std::prev(connections_.end());
  c->since_ = std::chrono::steady_clock::now();
  c->accepted_turn_ = turn_;
  c->handshake_deadline_ = c->since_ + shared_->options->handshake_timeout;
  handshaking_.push_back(c);
  c->handshake_it_ = std::prev(handshaking_.end());
  c->in_handshake_list_ = true;
  unproven_changed_ = true;
  if (!c->Start()) Close(c);
}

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
  Connection* victim = handshaking_.empty() ? nullptr : handshaking_.front();
  if (victim != nullptr && victim->accepted_turn_ == turn_) victim = nullptr;
  Connection* fresh = fresh_.front();
  if (fresh != nullptr && fresh->accepted_turn_ != turn_ &&
      (victim == nullptr || fresh->since_ < victim->since_)) {
    victim = fresh;
  }
  if (victim != nullptr || !any_idle) return victim;
  int scanned = 0;
  for (Connection* c = used_.front(); c != nullptr && scanned < kVictimScan;
       c = decltype(used_)::Next(c), ++scanned) {
    if (!c->busy()) return c;
  }
  return nullptr;
}

void EventLoop::Reclaim(Connection* c, ReclaimReason reason) {
  if (observer_ != nullptr) observer_->ConnectionReclaimed(reason);
  c->GoAway();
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
  if (!handshaking_.empty()) oldest = Nanos(handshaking_.front()->since_);
  if (Connection* f = fresh_.front()) oldest = std::min(oldest, Nanos(f->since_));
  oldest_unproven_.store(oldest, std::memory_order_relaxed);
}

void EventLoop::HandshakeDone(Connection* c) {
  if (!c->in_handshake_list_) return;
  handshaking_.erase(c->handshake_it_);
  c->in_handshake_list_ = false;
  c->since_ = std::chrono::steady_clock::now();
  fresh_.PushBack(c);
  unproven_changed_ = true;
}

void EventLoop::RequestSeen(Connection* c) {
  if (c->fresh_link_.linked) {
    fresh_.Remove(c);
    unproven_changed_ = true;
  }
  used_.Remove(c);
  used_.PushBack(c);
}

void EventLoop::Close(Connection* c) {
  if (c->dead()) return;
  if (observer_ != nullptr) observer_->ConnectionClosed(tls());
  if (c->in_handshake_list_) {
    handshaking_.erase(c->handshake_it_);
    c->in_handshake_list_ = false;
    unproven_changed_ = true;
  }
  if (c->fresh_link_.linked) {
    fresh_.Remove(c);
    unproven_changed_ = true;
  }
  used_.Remove(c);
  shared_->open_connections.fetch_sub(1, std::memory_order_relaxed);
  if (c->read_again_queued_) {
    std::erase(read_again_, c);
    c->read_again_queued_ = false;
  }
  if (c->waits_for_budget_) {
    std::erase(budget_waiters_, c);
    c->waits_for_budget_ = false;
  }
  if (c->watched_) {
    std::erase(watched_, c);
    c->watched_ = false;
  }
  c->Shutdown();
  graveyard_.push_back(std::move(*c->self_it_));
  connections_.erase(c->self_it_);
  // A descriptor is free: the reserve takes it back first; with the reserve held, a caller
  // waiting in the backlog can be let in at once instead of after the back-off.
  if (reserve_fd_ < 0) reserve_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!listening_ && !fatal_ && reserve_fd_ >= 0 && !stop_.load(std::memory_order_relaxed)) {
    AddListener();
  }
}

void EventLoop::OnTimer() {
  uint64_t expirations;
  [[maybe_unused]] ssize_t r = ::read(timerfd_, &expirations, sizeof(expirations));
  timer_armed_for_ = {};
  auto now = std::chrono::steady_clock::now();
  while (!handshaking_.empty() && handshaking_.front()->handshake_deadline_ <= now) {
    if (observer_ != nullptr) observer_->ConnectionReclaimed(ReclaimReason::kHandshakeTimeout);
    Close(handshaking_.front());
  }
  const auto idle = shared_->options->idle_timeout;
  while (fresh_.front() != nullptr && fresh_.front()->since_ + idle <= now) {
    Reclaim(fresh_.front(), ReclaimReason::kIdle);
  }
  if (!listening_ && !fatal_ && backoff_until_ <= now) AddListener();
}

void EventLoop::UpdateTimer() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::time_point::max();
  if (!handshaking_.empty()) next = handshaking_.front()->handshake_deadline_;
  if (Connection* f = fresh_.front(); f != nullptr) {
    next = std::min(next, f->since_ + shared_->options->idle_timeout);
  }
  if (!listening_ && backoff_until_ < next) next = backoff_until_;
  if (!budget_waiters_.empty() && next_budget_retry_ < next) next = next_budget_retry_;
  if (!watched_.empty() && next_tick_ < next) next = next_tick_;
  // A trim already allowed waits only for the loop to go idle, which needs no timer.
  if (trimmer_.Pending() && trimmer_.next_allowed() < next &&
      trimmer_.next_allowed() > Clock::now()) {
    next = trimmer_.next_allowed();
  }
  if (next == timer_armed_for_) return;
  itimerspec when{};
  if (next != Clock::time_point::max()) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timer's.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = ns / 1000000000;
    when.it_value.tv_nsec = ns % 1000000000;
  }
  ::timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &when, nullptr);
  timer_armed_for_ = next;
}

}  // namespace kms::rpc::internal
