/*
 * Splits the raw query at "&" and percent-decodes each key and value, reading "+" as a blank.
 * Surviving pairs are kept in order. First scans them linearly, so a repeated key resolves to its
 * earliest value.
 */
#include "pkg/http/query.h"

#include "pkg/text/percent.h"

namespace kms::http {

Query::Query(std::string_view raw_query) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Without a further "&" the rest becomes empty and the loop ends; "a&&b" yields an empty
    // middle pair, skipped below.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // ";" used to be a second separator; a pair holding it is ambiguous, so it is dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> key =
        text::PercentDecode(pair.substr(0, eq), /*plus_is_space=*/true);
    std::optional<std::string> value =
        text::PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                            /*plus_is_space=*/true);
    // A bad escape in either half drops the whole pair, e.g. "a=%zz".
    if (!key || !value) continue;
    pairs_.emplace_back(std::move(*key), std::move(*value));
  }
}

std::optional<std::string_view> Query::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace kms::http
