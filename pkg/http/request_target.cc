/*
 * Splits a raw request target into path and raw query, and picks the string the router compares
 * paths against. SplitTarget returns views into its argument, so the caller's buffer must outlive
 * the Target. RoutingPath decodes the escapes and keeps the decoded text only when escaping it
 * again gives back the sent bytes.
 */
#include "pkg/http/request_target.h"

#include "pkg/text/percent.h"

namespace kms::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Target> SplitTarget(std::string_view target) {
  if (target == "*") return Target{target, {}};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme ":" ["//" authority] path. A proxy-style target still selects the
    // same route as its path alone.
    size_t i = 0;
    if (!IsAlpha(rest[0])) return std::nullopt;
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // With no ':' after the scheme characters, as in "ping", the target is a relative reference
    // and is rejected.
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
  if (q == std::string_view::npos) return Target{rest, {}};
  return Target{rest.substr(0, q), rest.substr(q + 1)};
}

std::optional<std::string> RoutingPath(std::string_view raw_path) {
  std::optional<std::string> decoded = text::PercentDecode(raw_path, /*plus_is_space=*/false);
  if (!decoded) return std::nullopt;
  // "/p%69ng" decodes to "/ping", which escapes back to "/ping" and not to the sent text, so the
  // raw path is kept. "/a%20b" escapes back to itself, so "/a b" is returned.
  if (text::PercentEncode(*decoded, text::PercentSet::kPath) == raw_path) return decoded;
  return std::string(raw_path);
}

}  // namespace kms::http
