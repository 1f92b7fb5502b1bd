/*
 * Turns a raw request target into what routing and handlers use. SplitTarget reduces each accepted
 * form to an escaped path and a raw query, both views into the caller's text. RoutingPath decodes
 * the path only when EscapePath turns the decoded result back into exactly the bytes that were
 * sent. Query decodes the query into ordered pairs, and Unescape is the decoder all of them share.
 */
#include "internal/app/http/url.h"

namespace kms::app::http {
namespace {

// Value of one hex digit in either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// '%' is not kept as it is, so a literal percent sign in a decoded path re-escapes to %25 and
// never matches a raw escape.
bool PathCharIsSafe(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Target> SplitTarget(std::string_view target) {
  // The asterisk form has no path or query; it is returned whole as the path.
  if (target == "*") return Target{target, {}};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme ":" ["//" authority] path. A proxy-style target still selects the
    // same route as its path alone.
    size_t i = 0;
    if (!IsAlpha(rest[0])) return std::nullopt;
    // The scheme is a letter followed by letters, digits, '+', '-' or '.'.
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // Text with no ':' right after the scheme characters, such as "abc" or "a b", is rejected.
    if (i == rest.size() || rest[i] != ':') return std::nullopt;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const size_t end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else {
      // Opaque form ("mailto:x") has no path.
      const size_t q = rest.find('?');
      rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    }
  }
  const size_t q = rest.find('?');
  // Only the first '?' splits: "/a?b?c" gives the path "/a" and the query "b?c".
  if (q == std::string_view::npos) return Target{rest, {}};
  return Target{rest.substr(0, q), rest.substr(q + 1)};
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // For "%4" at the end of the text, i + 2 equals the size, so the escape is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives hi 2 and lo 15, which is byte 0x2F. A decoded byte may be anything, NUL
      // included.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (PathCharIsSafe(c)) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0xF]);
  }
  return out;
}

std::optional<std::string> RoutingPath(std::string_view raw_path) {
  std::optional<std::string> decoded = Unescape(raw_path, /*plus_is_space=*/false);
  if (!decoded) return std::nullopt;
  // "/p%69ng" decodes to "/ping", which re-escapes to "/ping" rather than what was sent, so the
  // raw path is kept. "/a%20b" re-escapes to itself and routes as "/a b".
  if (EscapePath(*decoded) == raw_path) return decoded;
  return std::string(raw_path);
}

Query::Query(std::string_view raw_query) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // ";" used to be a second separator; a pair holding it is ambiguous, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key = Unescape(pair.substr(0, eq), /*plus_is_space=*/true);
    std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::optional<std::string_view> Query::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    // A linear scan in the order sent, so among duplicate keys the earliest wins.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace kms::app::http
