#include "pkg/rpc/connection.h"

#include <sys/epoll.h>

namespace kms::rpc::internal {
namespace {

// Bytes serialized from the session before they are written; one write per flush normally.
constexpr size_t kFlushChunk = 64 * 1024;

}  // namespace

Connection::Connection(ConnectionHost* host, std::unique_ptr<Transport> transport)
    : host_(host), transport_(std::move(transport)) {}

Connection::~Connection() { Shutdown(); }

bool Connection::Start() {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = this;
  if (::epoll_ctl(host_->epoll_fd(), EPOLL_CTL_ADD, transport_->fd(), &ev) != 0) return false;
  DoHandshake();
  return !dead_;
}

void Connection::Shutdown() {
  if (dead_) return;
  dead_ = true;
  session_.reset();
  // Closes the socket, which also removes it from epoll.
  transport_.reset();
}

void Connection::SetInterest(bool want_write) {
  if (want_write == write_blocked_) return;
  epoll_event ev{};
  ev.events = want_write ? EPOLLOUT : EPOLLIN;
  ev.data.ptr = this;
  ::epoll_ctl(host_->epoll_fd(), EPOLL_CTL_MOD, transport_->fd(), &ev);
  write_blocked_ = want_write;
}

void Connection::OnEvents(uint32_t events) {
  if (handshaking_) {
    DoHandshake();
    return;
  }
  if (reading_paused_ && (events & (EPOLLERR | EPOLLHUP))) {
    host_->Close();
    return;
  }
  if (events & EPOLLOUT) {
    if (read_wants_write_) {
      read_wants_write_ = false;
      DoRead();
      if (dead_) return;
    }
    host_->MarkDirty();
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
      if (host_->observer() != nullptr && host_->options().credentials != nullptr) {
        host_->observer()->HandshakeFailed(transport_->handshake_failure());
      }
      host_->Close();
      return;
  }
  handshaking_ = false;
  SetInterest(false);
  session_.emplace(host_->options(), host_->methods(), host_->call_pool(), host_->budget(),
                   host_->observer());
  if (!session_->Start()) {
    host_->Close();
    return;
  }
  host_->MarkDirty();
  // The client's preface may already sit decrypted in the TLS buffers, where epoll cannot see
  // it.
  if (transport_->HasPending()) DoRead();
}

void Connection::DoRead() {
  if (dead_ || !session_) return;
  const std::span<uint8_t> buffer = host_->read_buffer();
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
        host_->Close();
        return;
    }
  }
  if (transport_->HasPending()) host_->ReadAgain();
}

bool Connection::Feed(const uint8_t* data, size_t len) {
  if (!session_->Receive(data, len)) {
    host_->Close();
    return false;
  }
  if (session_->preface_received()) host_->HandshakeDone();
  // One load and compare per read; only a new stream touches the loop's lists.
  if (const int32_t last = session_->last_request_stream(); last != last_request_) {
    last_request_ = last;
    host_->RequestSeen();
  }
  if (session_->WaitsForBudget()) host_->WaitForBudget();
  if (session_->Receiving()) host_->Watch(session_->next_deadline());
  host_->MarkDirty();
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
  if (!dead_) host_->Close();
}

void Connection::Drain() {
  if (dead_) return;
  if (!session_ || handshaking_) {
    host_->Close();
    return;
  }
  session_->BeginDrain();
  host_->MarkDirty();
}

void Connection::FinishDrain() {
  if (dead_ || !session_) return;
  session_->FinishDrain();
  host_->MarkDirty();
}

void Connection::PauseReading() {
  reading_paused_ = true;
  SetInterest(true);
  host_->Watch(std::chrono::steady_clock::time_point::max());
  host_->MarkDirty();
}

bool Connection::Tick(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point* next) {
  if (dead_ || !session_) return false;
  *next = session_->Tick(now);
  if (session_->WantsWrite()) host_->MarkDirty();
  if (reading_paused_ && host_->budget()->Over() && session_->RepliesOverShare()) {
    if (LoopObserver* o = host_->observer()) {
      for (size_t n = session_->UnsentReplies(); n > 0; --n)
        o->StreamShed(ShedReason::kReplyBacklog);
    }
    host_->Close();
    return false;
  }
  return session_->Receiving() || reading_paused_;
}

bool Connection::RetryCredit() {
  if (dead_ || !session_) return false;
  if (session_->RetryCredit()) host_->MarkDirty();
  return session_->WaitsForBudget();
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
        host_->Close();
        return;
      }
      if (out_.empty()) break;
    }
    IoResult r = transport_->Write(out_.data() + out_off_, out_.size() - out_off_);
    if (r.status == IoStatus::kClosed) {
      host_->Close();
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
      host_->Close();
      return;
    }
    host_->MarkDirty();
    if (session_->RepliesOverShare()) PauseReading();
  }
  if (write_blocked_ && !read_wants_write_ && !reading_paused_) {
    SetInterest(false);
    if (transport_->HasPending()) host_->ReadAgain();
  }
  if (!session_->Alive()) host_->Close();
}

}  // namespace kms::rpc::internal
