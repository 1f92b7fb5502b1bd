/*
 * Builds the wire bytes of a reply in this order: the status line, the handler's headers as
 * stored, then Date, Content-Length and Connection where needed, a blank line and the body. The
 * Date text comes from a per-thread cache that is refreshed when the second changes, so threads
 * never share it.
 */
#include "pkg/http/response_serializer.h"

#include <ctime>
#include <iterator>

#include "fmt/format.h"
#include "pkg/http/status_codes.h"

namespace kms::http {
namespace {

// IMF-fixdate, built by hand so the process locale cannot change it.
std::string HttpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The Date text of this second, formatted once per second per thread: every reply carries it.
const std::string& CurrentHttpDate() {
  // Each thread keeps its own copy, so no lock is needed. The formatted text is reused until
  // std::time reports another second.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = HttpDate(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace

std::string SerializeResponse(const Response& res, bool head, bool keep_alive, unsigned version) {
  const int code = res.status();
  std::string out;
  out.reserve(160 + res.body().size());
  // The status line always says HTTP/1.1, whatever version the request used.
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", code, ReasonPhrase(code));
  for (const auto& [name, value] : res.headers()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (res.Header("Date").empty()) {
    out += "Date: ";
    out += CurrentHttpDate();
    out += "\r\n";
  }
  const bool body_allowed = StatusAllowsBody(code);
  // A HEAD reply with an empty body gets no Content-Length, because a zero would claim that the
  // GET body is empty. A HEAD reply with a body announces its size, but the body is not sent.
  if (body_allowed && res.Header("Content-Length").empty() && (!head || !res.body().empty())) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body().size());
  }
  // Connection is sent only where it differs from the version's default: keep-alive for 11, close
  // for 10. For example, version 10 with keep_alive adds "Connection: keep-alive".
  if (!keep_alive && version >= 11) out += "Connection: close\r\n";
  if (keep_alive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (body_allowed && !head) out += res.body();
  return out;
}

std::string SerializeRejection(int code) {
  // The same text serves as the reason line and as the body, e.g. "400 Bad Request" twice.
  const std::string text = fmt::format("{} {}", code, ReasonPhrase(code));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
}

}  // namespace kms::http
