#include "pkg/rpc/flow_credit.h"

namespace kms::rpc::internal {

bool ConnectionCredit::Receive(StreamCredit* stream, size_t bytes) {
  stream->held += bytes;
  buffered_ += bytes;
  if (buffered_ <= budget_ || stream == receiving_.front()) return true;
  if (stream->owed == 0) stalled_++;
  stream->owed += bytes;
  return false;
}

void ConnectionCredit::DropOwed(StreamCredit* stream) {
  if (stream->owed > 0) {
    stalled_--;
    stream->owed = 0;
  }
}

void ConnectionCredit::StopReceiving(StreamCredit* stream, GrantFunc grant) {
  DropOwed(stream);
  receiving_.Remove(stream);
  Grant(grant);
}

void ConnectionCredit::Release(StreamCredit* stream, GrantFunc grant) {
  buffered_ -= stream->held;
  stream->held = 0;
  Grant(grant);
}

void ConnectionCredit::Forget(StreamCredit* stream, GrantFunc grant) {
  DropOwed(stream);
  receiving_.Remove(stream);
  buffered_ -= stream->held;
  stream->held = 0;
  Grant(grant);
}

void ConnectionCredit::Grant(GrantFunc grant) {
  if (stalled_ == 0) return;
  StreamCredit* head = receiving_.front();
  for (StreamCredit* s = head; s != nullptr && stalled_ > 0; s = decltype(receiving_)::Next(s)) {
    if (s->owed == 0) continue;
    if (s != head && buffered_ > budget_) break;
    grant(s->stream_id, s->owed);
    s->owed = 0;
    stalled_--;
  }
}

}  // namespace kms::rpc::internal
