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
  SetReplyBytes(0);
  // Streams no longer receiving hold nothing once released; whatever is left is given back so
  // the shared counters stay exact.
  if (charged_ > 0) {
    process_.Credit(charged_);
    SubCharged(charged_);
  }
}

void ConnectionCredit::AddCharged(size_t bytes) {
  if (bytes == 0) return;
  if (charged_ == 0) process_.AddHolder();
  charged_ += bytes;
}

void ConnectionCredit::SubCharged(size_t bytes) {
  if (bytes == 0) return;
  charged_ -= std::min(bytes, charged_);
  if (charged_ == 0) process_.RemoveHolder();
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
  AddCharged(bytes);
  return true;
}

bool ConnectionCredit::Receive(StreamCredit* stream, size_t bytes) {
  stream->held += bytes;
  buffered_ += bytes;
  // Bytes sent on credit granted earlier are charged already; the rest came within the initial
  // window and is charged now, whatever the limit: it is read.
  const size_t covered = std::min(stream->window, bytes);
  stream->window -= covered;
  if (bytes > covered) {
    process_.Charge(bytes - covered);
    stream->charged += bytes - covered;
    AddCharged(bytes - covered);
  }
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
  SubCharged(bytes);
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

void ConnectionCredit::ChargeOverhead(StreamCredit* stream, size_t bytes) {
  process_.Charge(bytes);
  stream->overhead += bytes;
  stream->charged += bytes;
  AddCharged(bytes);
}

void ConnectionCredit::Release(StreamCredit* stream, GrantFunc grant) {
  buffered_ -= stream->held;
  Uncharge(stream, stream->held + stream->overhead);
  stream->held = 0;
  stream->overhead = 0;
  Grant(grant);
}

void ConnectionCredit::Forget(StreamCredit* stream, GrantFunc grant) {
  receiving_.Remove(stream);
  EndReceiving(stream);
  buffered_ -= stream->held;
  stream->held = 0;
  stream->overhead = 0;
  Uncharge(stream, stream->charged);
  Grant(grant);
}

namespace {

// What shedding `s` is worth: the bytes it holds, weighted by the fraction of its message still to
// come, so a stream holding much and far from complete goes before one nearly done.
double ShedScore(const StreamCredit& s) {
  return static_cast<double>(s.charged) * static_cast<double>(s.remaining) /
         static_cast<double>(s.held + s.remaining);
}

}  // namespace

size_t ConnectionCredit::Shed(ShedFunc shed) {
  size_t count = 0;
  // Each round ends one stream, so the rounds are bounded by the streams there are.
  while (process_.Over()) {
    const size_t share = process_.FairShare();
    size_t mine = 0;
    StreamCredit* victim = nullptr;
    double victim_score = 0;
    for (StreamCredit* s = receiving_.front(); s != nullptr; s = decltype(receiving_)::Next(s)) {
      if (s->pass) continue;
      mine += s->charged;
      // A call whose message is all here is served, whatever it holds.
      if (s->remaining == 0 || s->charged == 0) continue;
      // The younger of equals.
      const double score = ShedScore(*s);
      if (victim == nullptr || score >= victim_score) {
        victim = s;
        victim_score = score;
      }
    }
    if (mine <= share || victim == nullptr) break;
    shed(victim);
    count++;
  }
  return count;
}

void ConnectionCredit::SetReplyBytes(size_t bytes) {
  if (bytes > reply_charged_) {
    process_.Charge(bytes - reply_charged_);
    AddCharged(bytes - reply_charged_);
  } else if (bytes < reply_charged_) {
    process_.Credit(reply_charged_ - bytes);
    SubCharged(reply_charged_ - bytes);
  }
  reply_charged_ = bytes;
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
