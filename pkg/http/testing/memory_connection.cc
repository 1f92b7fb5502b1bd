/*
 * Drives a ConnectionProtocol from strings. Send feeds bytes through Prepare and Commit for as
 * long as the protocol asks to read. Drain collects each reply the protocol writes into pending_,
 * and marks the connection ended when it writes-and-closes or closes. TakeReply parses replies
 * back off pending_ with Beast's response parser. ended_ and pending_ are the state these calls
 * share, and Do is a Send followed by a Read.
 */
#include "pkg/http/testing/memory_connection.h"

#include <strings.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstring>
#include <limits>

#include "fmt/format.h"
#include "gtest/gtest.h"

namespace kms::http::testing {
namespace {

namespace bhttp = boost::beast::http;
using Action = ConnectionProtocol::Action;

}  // namespace

std::string Reply::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // std::string(name) makes a NUL-terminated copy for strcasecmp, which a string_view need not
    // provide.
    if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "";
}

bool Reply::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& field) {
    return strcasecmp(field.first.c_str(), std::string(name).c_str()) == 0;
  });
}

MemoryConnection::MemoryConnection(const Router& router, FrameworkLogger& logger,
                                   const ConnectionLimits& limits)
    : protocol_(router, logger, limits) {}

Action MemoryConnection::Drain(Action a) {
  // Bounded: each kWrite hands out a reply and the next call moves past it.
  while (a == Action::kWrite) {
    pending_.append(protocol_.output());
    a = protocol_.Next();
  }
  // A last reply sent before the close is still collected, so the test can read it.
  if (a == Action::kWriteAndClose) pending_.append(protocol_.output());
  if (a == Action::kWriteAndClose || a == Action::kClose) ended_ = true;
  return a;
}

bool MemoryConnection::Send(std::string_view raw) {
  if (ended_) return false;
  // The protocol is asked what it wants before any byte is fed. If it does not ask to read,
  // nothing of raw is taken and a non-empty raw returns false.
  Action a = Drain(protocol_.Next());
  while (a == Action::kRead && !raw.empty()) {
    const boost::asio::mutable_buffer room = protocol_.Prepare();
    // Feeds at most what the protocol made room for: with a 10-byte buffer, a 25-byte request
    // takes three rounds of 10, 10 and 5.
    const size_t n = std::min(room.size(), raw.size());
    std::memcpy(room.data(), raw.data(), n);
    protocol_.Commit(n);
    raw.remove_prefix(n);
    a = Drain(protocol_.Next());
  }
  return raw.empty();
}

Reply MemoryConnection::Read(bool head) { return TakeReply(pending_, head, ended_); }

Reply MemoryConnection::Do(std::string_view method, std::string_view target,
                           std::string_view extra) {
  if (!Send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}\r\n", method, target, extra))) {
    // A refused send yields a reply whose ok is false.
    return {};
  }
  return Read(method == "HEAD");
}

std::string MemoryConnection::ReadToEof() { return std::exchange(pending_, {}); }

Reply TakeReply(std::string& wire, bool head, bool ended) {
  Reply r;
  bhttp::response_parser<bhttp::string_body> p;
  // With skip(true) the parser expects no body, as for a HEAD reply, whatever Content-Length says.
  p.skip(head);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(true);
  boost::beast::error_code ec;
  const size_t n = p.put(boost::asio::buffer(wire), ec);
  // need_more only means the reply is incomplete; r then stays not ok without failing the test.
  if (ec == bhttp::error::need_more) ec = {};
  // A reply framed by the end of the connection completes only at EOF, so EOF is given only once
  // the protocol has ended the connection and some bytes were parsed.
  if (!ec && !p.is_done() && ended && p.got_some()) p.put_eof(ec);
  if (ec) {
    r.error = ec.message();
    ADD_FAILURE() << "bad reply: " << r.error;
    return r;
  }
  if (!p.is_done()) return r;
  // Only the parsed bytes leave wire, so a following reply stays there for the next call.
  wire.erase(0, n);
  const auto& msg = p.get();
  r.ok = true;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  r.body = msg.body();
  return r;
}

std::string ManyFields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("X-F{}: v\r\n", i);
  return out;
}

}  // namespace kms::http::testing
