#include "pkg/rpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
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
// How long a draining connection's client has to answer the PING sent with the GOAWAY notice
// before the final GOAWAY goes anyway. Any live client answers within a round trip.
constexpr std::chrono::seconds kDrainAckTimeout(1);
// Bytes read from a socket at once; also the most request data one read hands to HTTP/2.
constexpr size_t kReadBufferSize = 64 * 1024;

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
  EventLoop* l = loop.get();
  loop->acceptor_ = std::make_unique<Acceptor>(
      shared->listen_fd, shared->listen_addr, loop->epfd_, kListenerTag,
      Acceptor::Hooks{
          .adopt = [l](int fd) { l->Adopt(fd); },
          .make_room = [l](int err) { return l->MakeRoom(err); },
          .over_mark =
              [l] {
                return l->shared_->open_connections.load(std::memory_order_relaxed) >
                       l->shared_->max_connections;
              },
          .log = [l](std::string_view message) { l->Log(message); },
          .fail = [l](absl::Status status) { l->Fail(std::move(status)); },
      });
  return loop;
}

EventLoop::~EventLoop() {
  for (Connection* c : AllConnections()) {
    if (observer_ != nullptr) observer_->ConnectionClosed(tls());
    ListOf(c->phase()).Remove(c);
    std::unique_ptr<Connection> owned(c);
  }
  graveyard_.clear();
  acceptor_.reset();
  if (timerfd_ >= 0) ::close(timerfd_);
  if (wakefd_ >= 0) ::close(wakefd_);
  if (epfd_ >= 0) ::close(epfd_);
}

void EventLoop::Wake() {
  uint64_t one = 1;
  // A full counter already means a pending wake-up, so a failed write changes nothing.
  [[maybe_unused]] ssize_t n = ::write(wakefd_, &one, sizeof(one));
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  Wake();
}

void EventLoop::Drain() {
  drain_wanted_.store(true, std::memory_order_relaxed);
  Wake();
}

void EventLoop::BeginDrain() {
  draining_ = true;
  acceptor_->Close();
  if (shared_->loops_listening.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // No loop polls the listener any more, so none can see accept fail: callers waiting in its
    // queue and new ones are refused now instead of waiting for the process to end.
    ::shutdown(shared_->listen_fd, SHUT_RDWR);
  }
  drain_finish_at_ = std::chrono::steady_clock::now() + kDrainAckTimeout;
  for (Connection* c : AllConnections()) c->Drain();
}

void EventLoop::FinishDrain() {
  drain_finished_ = true;
  for (Connection* c : AllConnections()) c->FinishDrain();
}

std::vector<Connection*> EventLoop::AllConnections() {
  // Collected first: what is done to them may close some, which takes them out of the lists.
  std::vector<Connection*> all;
  all.reserve(connection_count_);
  for (Connection::AgeList* list : {&handshaking_, &fresh_, &used_}) {
    for (Connection* c = list->front(); c != nullptr; c = Connection::AgeList::Next(c)) {
      all.push_back(c);
    }
  }
  return all;
}

Connection::AgeList& EventLoop::ListOf(Connection::Phase phase) {
  switch (phase) {
    case Connection::Phase::kHandshake:
      return handshaking_;
    case Connection::Phase::kFresh:
      return fresh_;
    case Connection::Phase::kUsed:
      break;
  }
  return used_;
}

void EventLoop::RequestRoom(bool any_idle) {
  room_wanted_.fetch_or(any_idle ? 2 : 1, std::memory_order_relaxed);
  Wake();
}

void EventLoop::Log(std::string_view message) const {
  if (shared_->options->error_log) shared_->options->error_log(message);
}

void EventLoop::Fail(absl::Status status) {
  fatal_ = true;
  shared_->on_fatal(std::move(status));
}

void EventLoop::Run() {
  // A client that closes its connection while the server writes must fail that write, not end
  // the process.
  signals::SigpipeGuard sigpipe_blocked;
  acceptor_->Listen();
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
      Fail(errors::OpError("epoll_wait", errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag) {
        acceptor_->Accept();
      } else if (tag == kWakeTag) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakefd_, &v, sizeof(v));
        if (!draining_ && drain_wanted_.load(std::memory_order_relaxed)) BeginDrain();
        OnRoomRequested();
      } else if (tag == kTimerTag) {
        OnTimer();
      } else {
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (!c->dead()) c->OnEvents(events[i].events);
      }
    }
    if (!read_again_.empty()) {
      std::vector<Connection*> again;
      again.swap(read_again_);
      for (Connection* c : again) c->ReadQueued();
    }
    if (!budget_waiters_.empty()) RetryBudgetWaiters();
    if (!watched_.empty()) TickWatched();
    // Flushing may queue a connection again (its reading resumed): by index, not iterator.
    for (size_t i = 0; i < dirty_.size(); ++i) dirty_[i]->FlushQueued();
    dirty_.clear();
    graveyard_.clear();
    if (draining_ && connection_count_ == 0) {
      drained_.store(true, std::memory_order_release);
      break;
    }
    if (unproven_changed_) PublishOldest();
    trimmer_.Observe(shared_->budget->used(), connection_count_);
    UpdateTimer();
  }
}

void EventLoop::OnRoomRequested() {
  const int want = room_wanted_.exchange(0, std::memory_order_relaxed);
  if (want == 0) return;
  if (Connection* victim = Victim((want & 2) != 0)) {
    Reclaim(victim, ReclaimReason::kPressure);
    LogReclaimed(-1);
    // The caller waits in the queue; the listener may not wake this loop for it.
    if (acceptor_->listening()) acceptor_->Accept();
  }
}

void EventLoop::Adopt(int fd) {
  const ServerCredentials* tls = shared_->options->credentials.get();
  std::unique_ptr<Transport> transport = NewTransport(fd, tls);
  if (transport == nullptr) return;  // no TLS session could be made; the socket is closed
  if (observer_ != nullptr) observer_->ConnectionOpened(tls != nullptr);
  shared_->open_connections.fetch_add(1, std::memory_order_relaxed);
  // Owned by the loop's lists from here until Closed hands it to the graveyard.
  Connection* c = std::make_unique<Connection>(*this, std::move(transport),
                                               std::chrono::steady_clock::now(), turn_)
                      .release();
  ++connection_count_;
  handshaking_.PushBack(c);
  unproven_changed_ = true;
  c->Start();
}

void EventLoop::Closed(Connection* c) {
  if (observer_ != nullptr) observer_->ConnectionClosed(tls());
  ListOf(c->phase()).Remove(c);
  if (c->phase() != Connection::Phase::kUsed) unproven_changed_ = true;
  --connection_count_;
  graveyard_.emplace_back(c);
  shared_->open_connections.fetch_sub(1, std::memory_order_relaxed);
  if (c->read_queued()) std::erase(read_again_, c);
  if (c->waits_for_budget()) std::erase(budget_waiters_, c);
  if (c->watched()) std::erase(watched_, c);
  acceptor_->DescriptorFreed(!fatal_ && !stop_.load(std::memory_order_relaxed));
}

}  // namespace kms::rpc::internal
