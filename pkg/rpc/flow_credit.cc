#include "pkg/rpc/flow_credit.h"

#include <algorithm>

namespace kms::rpc::internal {

ConnectionCredit::~ConnectionCredit() {
  // Streams still linked when the connection goes: what they have charged goes back.
  while (StreamCredit* s = receiving_.front()) {
    receiving_.Remove(s);
    EndReceiving(s);
    Uncharge(s, s->charged);
  }
}

bool ConnectionCredit::Admit(StreamCredit* stream, size_t window) {
  if (!process_.TryCharge(window)) return false;
  stream->window = window;
  stream->charged += window;
  return true;
}

bool ConnectionCredit::MayGrant(StreamCredit* stream, size_t bytes) {
  const bool oldest = stream == receiving_.front();
  if (buffered_ > budget_ && !oldest) return false;
  if (!process_.TryCharge(bytes)) {
    if (!oldest || !(stream->pass || (stream->pass = process_.TryTakePass()))) {
      waits_for_process_ = true;
      return false;
    }
    process_.Charge(bytes);
  }
  stream->charged += bytes;
  stream->window += bytes;
  return true;
}

bool ConnectionCredit::Receive(StreamCredit* stream, size_t bytes) {
  stream->held += bytes;
  buffered_ += bytes;
  stream->window -= std::min(stream->window, bytes);
  if (MayGrant(stream, bytes)) return true;
  if (stream->owed == 0) stalled_++;
  stream->owed += bytes;
  return false;
}

void ConnectionCredit::Uncharge(StreamCredit* stream, size_t bytes) {
  // Never more than the stream charged, so the shared counter cannot be driven below what the
  // other connections hold.
  bytes = std::min(bytes, stream->charged);
  stream->charged -= bytes;
  process_.Credit(bytes);
}

void ConnectionCredit::EndReceiving(StreamCredit* stream) {
  if (stream->owed > 0) {
    stalled_--;
    stream->owed = 0;
  }
  Uncharge(stream, stream->window);
  stream->window = 0;
  if (stream->pass) {
    stream->pass = false;
    process_.ReturnPass();
  }
}

void ConnectionCredit::StopReceiving(StreamCredit* stream, GrantFunc grant) {
  receiving_.Remove(stream);
  EndReceiving(stream);
  Grant(grant);
}

void ConnectionCredit::Release(StreamCredit* stream, GrantFunc grant) {
  buffered_ -= stream->held;
  Uncharge(stream, stream->held);
  stream->held = 0;
  Grant(grant);
}

void ConnectionCredit::Forget(StreamCredit* stream, GrantFunc grant) {
  receiving_.Remove(stream);
  EndReceiving(stream);
  buffered_ -= stream->held;
  stream->held = 0;
  Uncharge(stream, stream->charged);
  Grant(grant);
}

void ConnectionCredit::Grant(GrantFunc grant) {
  waits_for_process_ = false;
  if (stalled_ == 0) return;
  for (StreamCredit* s = receiving_.front(); s != nullptr && stalled_ > 0;
       s = decltype(receiving_)::Next(s)) {
    if (s->owed == 0) continue;
    // In order: a younger stream does not overtake an older one.
    if (!MayGrant(s, s->owed)) break;
    grant(s->stream_id, s->owed);
    s->owed = 0;
    stalled_--;
  }
}

}  // namespace kms::rpc::internal
