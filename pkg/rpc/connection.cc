#include "pkg/rpc/connection.h"

#include <sys/epoll.h>

#include "pkg/rpc/event_loop.h"

namespace kms::rpc::internal {
namespace {

// Bytes serialized from the session before they are written; one write per flush normally.
constexpr size_t kFlushChunk = 64 * 1024;

}  // namespace

Connection::Connection(EventLoop& loop, std::unique_ptr<Transport> transport, Clock::time_point now,
                       uint64_t turn)
    : loop_(loop), transport_(std::move(transport)), since_(now), accepted_turn_(turn) {}

// The session goes before the transport (declared after it), and the loop has taken the
// connection out of its lists and queues already.
Connection::~Connection() = default;

void Connection::Start() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (::epoll_ctl(loop_.epoll_fd(), EPOLL_CTL_ADD, transport_->fd(), &ev) != 0) {
    Close();
    return;
  }
  DoHandshake();
}

void Connection::Close() {
  if (dead_) return;
  dead_ = true;
  session_.reset();
  // Closes the socket, which also removes it from epoll; the loop may then reuse the descriptor.
  transport_.reset();
  loop_.Closed(this);
}

void Connection::SetInterest(bool want_write) {
  if (want_write == write_blocked_) return;
  epoll_event ev{};
  ev.events = want_write ? EPOLLOUT : EPOLLIN;
  ev.data.ptr = this;
  ::epoll_ctl(loop_.epoll_fd(), EPOLL_CTL_MOD, transport_->fd(), &ev);
  write_blocked_ = want_write;
}

void Connection::OnEvents(uint32_t events) {
  if (handshaking_) {
    DoHandshake();
    return;
  }
  if (reading_paused_ && (events & (EPOLLERR | EPOLLHUP))) {
    Close();
    return;
  }
  if (events & EPOLLOUT) {
    if (read_wants_write_) {
      read_wants_write_ = false;
      DoRead();
      if (dead_) return;
    }
    QueueFlush();
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) DoRead();
}

void Connection::DoHandshake() {
  switch (transport_->Handshake()) {
    case IoStatus::kOk:
      break;
    case IoStatus::kWantRead:
      SetInterest(false);
      return;
    case IoStatus::kWantWrite:
      SetInterest(true);
      return;
    case IoStatus::kClosed:
      if (loop_.observer() != nullptr && loop_.options().credentials != nullptr) {
        loop_.observer()->HandshakeFailed(transport_->handshake_failure());
      }
      Close();
      return;
  }
  handshaking_ = false;
  SetInterest(false);
  StartSession();
}

void Connection::StartSession() {
  Http2Session::Events* events = this;  // a private base: converted here, where it is visible
  session_.emplace(loop_.options(), loop_.methods(), loop_.call_pool(), &loop_.budget(),
                   loop_.observer(), events);
  if (!session_->Start()) {
    Close();
    return;
  }
  // The client's preface may already sit decrypted in the TLS buffers, where epoll cannot see
  // it.
  if (transport_->HasPending()) DoRead();
}

void Connection::DoRead() {
  if (dead_ || !session_) return;
  const std::span<uint8_t> buffer = loop_.read_buffer();
  uint8_t* buf = buffer.data();
  const size_t size = buffer.size();
  const int reads = transport_->ReadsPerEvent();
  for (int i = 0; i < reads; ++i) {
    if (session_->RepliesOverShare()) {
      PauseReading();
      return;
    }
    IoResult r = transport_->Read(buf, size);
    switch (r.status) {
      case IoStatus::kOk:
        if (!Feed(buf, r.bytes)) return;
        if (session_->RepliesOverShare()) {
          PauseReading();
          return;
        }
        continue;
      case IoStatus::kWantRead:
        return;
      case IoStatus::kWantWrite:
        read_wants_write_ = true;
        SetInterest(true);
        return;
      case IoStatus::kClosed:
        Close();
        return;
    }
  }
  if (transport_->HasPending()) QueueRead();
}

bool Connection::Feed(const uint8_t* data, size_t len) {
  // What the bytes lead to (a request stream, credit withheld, frames to send) the session
  // raises as it happens.
  if (!session_->Receive(data, len)) {
    Close();
    return false;
  }
  return true;
}

bool Connection::busy() const {
  // Replies not yet written count too: closing would lose them.
  return session_ && (session_->busy() || out_off_ < out_.size());
}

void Connection::GoAway() {
  if (dead_) return;
  if (session_ && !handshaking_) {
    session_->GoAway();
    // The GOAWAY goes out if the socket takes it now; the connection is closed right after.
    Flush();
  }
  Close();
}

void Connection::Drain() {
  if (dead_) return;
  if (!session_ || handshaking_) {
    Close();
    return;
  }
  session_->BeginDrain();
}

void Connection::FinishDrain() {
  if (dead_ || !session_) return;
  session_->FinishDrain();
}

void Connection::PauseReading() {
  reading_paused_ = true;
  SetInterest(true);
  WatchUntil(Clock::time_point::max());
  QueueFlush();
}

void Connection::Tick(Clock::time_point now) {
  watched_ = false;
  if (dead_ || !session_) return;
  // Calls still receiving have the session watch the connection again (ReceiveDeadline).
  const Clock::time_point next = session_->Tick(now);
  if (reading_paused_ && loop_.budget().Over() && session_->RepliesOverShare()) {
    if (LoopObserver* o = loop_.observer()) {
      for (size_t n = session_->UnsentReplies(); n > 0; --n) {
        o->StreamShed(ShedReason::kReplyBacklog);
      }
    }
    Close();
    return;
  }
  if (reading_paused_) WatchUntil(next);
}

bool Connection::RetryCredit() {
  if (!dead_ && session_) {
    session_->RetryCredit();
    waits_for_budget_ = session_->WaitsForBudget();
  } else {
    waits_for_budget_ = false;
  }
  return waits_for_budget_;
}

void Connection::FlushQueued() {
  flush_queued_ = false;
  Flush();
}

void Connection::ReadQueued() {
  read_queued_ = false;
  DoRead();
}

void Connection::Flush() {
  if (dead_ || !session_) return;
  for (;;) {
    if (out_off_ == out_.size()) {
      out_.clear();
      out_off_ = 0;
      // A buffer grown by a burst is not kept by an idle connection.
      if (out_.capacity() > kFlushChunk) std::string().swap(out_);
      if (!session_->Send(out_, kFlushChunk)) {
        Close();
        return;
      }
      if (out_.empty()) break;
    }
    IoResult r = transport_->Write(out_.data() + out_off_, out_.size() - out_off_);
    if (r.status == IoStatus::kClosed) {
      Close();
      return;
    }
    if (r.status != IoStatus::kOk) {
      SetInterest(true);
      return;
    }
    out_off_ += r.bytes;
    if (out_off_ < out_.size()) {
      // The socket buffer is full: stop reading new requests until the client takes replies.
      SetInterest(true);
      return;
    }
  }
  if (reading_paused_ && !session_->RepliesOverShare()) {
    reading_paused_ = false;
    // What was read before the pause goes first.
    if (!session_->ResumeInput()) {
      Close();
      return;
    }
    QueueFlush();
    if (session_->RepliesOverShare()) PauseReading();
  }
  if (write_blocked_ && !read_wants_write_ && !reading_paused_) {
    SetInterest(false);
    if (transport_->HasPending()) QueueRead();
  }
  if (!session_->Alive()) Close();
}

void Connection::QueueFlush() {
  if (flush_queued_) return;
  flush_queued_ = true;
  loop_.QueueFlush(this);
}

void Connection::QueueRead() {
  if (read_queued_) return;
  read_queued_ = true;
  loop_.QueueRead(this);
}

void Connection::WatchUntil(Clock::time_point deadline) {
  if (!watched_) {
    watched_ = true;
    loop_.Watch(this);
  }
  loop_.TickBy(deadline);
}

void Connection::PrefaceReceived() {
  // Its handshake timeout no longer applies; its idle deadline starts.
  phase_ = Phase::kFresh;
  since_ = Clock::now();
  loop_.Progressed(this, Phase::kHandshake);
}

void Connection::RequestStreamsOpened() {
  const Phase from = phase_;
  phase_ = Phase::kUsed;
  loop_.Progressed(this, from);
}

void Connection::CreditWithheld() {
  if (waits_for_budget_) return;
  waits_for_budget_ = true;
  loop_.WaitForBudget(this);
}

void Connection::ReceiveDeadline(Clock::time_point deadline) { WatchUntil(deadline); }

void Connection::OutputQueued() { QueueFlush(); }

}  // namespace kms::rpc::internal
