// Test support: a strict reader of the Prometheus text exposition format 0.0.4, so tests check
// what a scraper would read rather than substrings. It checks metric and label names, HELP and
// TYPE lines (TYPE at most once, before the family's samples), label value escapes, sample
// values, the suffixes a histogram's samples may carry, and that no series repeats.
#ifndef KMS_INTERNAL_APP_METRICS_EXPOSITION_TEST_UTIL_H_
#define KMS_INTERNAL_APP_METRICS_EXPOSITION_TEST_UTIL_H_

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace kms::app::metrics::testing {

// What a scrape holds: every sample by its series key, name{label="value",...} with the labels
// sorted by name (values as sent, escapes undone), and every declared family's type.
struct Exposition {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;

  // The sample of `series`, or NaN when there is none.
  double Get(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? std::nan("") : it->second;
  }
};

namespace exposition_internal {

inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Takes a metric name (colons allowed) or a label name (no colons) from the front of `s`.
inline std::string TakeName(std::string_view& s, bool label) {
  size_t n = 0;
  while (n < s.size() && (n == 0 ? IsNameStart(s[n]) : IsNameChar(s[n])) &&
         !(label && s[n] == ':')) {
    ++n;
  }
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

inline bool ParseValue(std::string_view s, double* out) {
  if (s == "+Inf") {
    *out = INFINITY;
    return true;
  }
  if (s == "-Inf") {
    *out = -INFINITY;
    return true;
  }
  if (s == "NaN") {
    *out = NAN;
    return true;
  }
  const std::string text(s);
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size();
}

}  // namespace exposition_internal

// Reads `text`; fails naming the first line that breaks the format.
inline absl::StatusOr<Exposition> ParseExposition(std::string_view text) {
  using namespace exposition_internal;
  Exposition out;
  std::map<std::string, bool> sampled;  // family -> has samples already
  if (!text.empty() && text.back() != '\n') {
    return absl::InvalidArgumentError("the last line does not end with a line feed");
  }
  int line_no = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    ++line_no;
    auto fail = [&](std::string_view why) {
      return absl::InvalidArgumentError("line " + std::to_string(line_no) + ": " +
                                        std::string(why) + ": " + std::string(line));
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string_view rest = line.substr(1);
      if (rest.rfind(" HELP ", 0) != 0 && rest.rfind(" TYPE ", 0) != 0) continue;  // comment
      const bool is_type = rest.rfind(" TYPE ", 0) == 0;
      rest.remove_prefix(6);
      const std::string name = TakeName(rest, false);
      if (name.empty()) return fail("bad metric name");
      if (!is_type) {
        if (!rest.empty() && rest[0] != ' ') return fail("bad HELP line");
        continue;
      }
      if (rest.empty() || rest[0] != ' ') return fail("bad TYPE line");
      const std::string type(rest.substr(1));
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
          type != "untyped") {
        return fail("unknown type");
      }
      if (out.types.count(name) != 0) return fail("second TYPE line");
      if (sampled[name]) return fail("TYPE after samples");
      out.types[name] = type;
      continue;
    }
    std::string_view rest = line;
    const std::string name = TakeName(rest, false);
    if (name.empty()) return fail("bad metric name");
    std::vector<std::pair<std::string, std::string>> labels;
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      while (!rest.empty() && rest[0] != '}') {
        std::string label = TakeName(rest, true);
        if (label.empty() || rest.size() < 2 || rest[0] != '=' || rest[1] != '"') {
          return fail("bad label");
        }
        rest.remove_prefix(2);
        std::string value;
        for (;;) {
          if (rest.empty()) return fail("unterminated label value");
          const char c = rest[0];
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\n') return fail("raw line feed in a label value");
          if (c != '\\') {
            value.push_back(c);
            continue;
          }
          if (rest.empty()) return fail("escape at the end");
          const char e = rest[0];
          rest.remove_prefix(1);
          if (e == 'n') {
            value.push_back('\n');
          } else if (e == '\\' || e == '"') {
            value.push_back(e);
          } else {
            return fail("bad escape in a label value");
          }
        }
        for (const auto& [n, v] : labels) {
          if (n == label) return fail("label given twice");
        }
        labels.emplace_back(std::move(label), std::move(value));
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      if (rest.empty()) return fail("unterminated label set");
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] != ' ') return fail("no value");
    rest.remove_prefix(1);
    const size_t blank = rest.find(' ');
    double value = 0;
    if (!ParseValue(rest.substr(0, blank), &value)) return fail("bad value");
    if (blank != std::string_view::npos) {
      double timestamp = 0;
      if (!ParseValue(rest.substr(blank + 1), &timestamp)) return fail("bad timestamp");
    }

    // The family a sample belongs to: its own name, or a histogram's name before a suffix.
    std::string family = name;
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        const std::string base = name.substr(0, name.size() - suffix.size());
        auto it = out.types.find(base);
        if (it != out.types.end() && (it->second == "histogram" || it->second == "summary")) {
          family = base;
        }
      }
    }
    auto type = out.types.find(family);
    if (type != out.types.end() && type->second == "histogram") {
      bool has_le = false;
      for (const auto& [n, v] : labels) has_le = has_le || n == "le";
      if (family == name) return fail("histogram sample without a suffix");
      if (name.ends_with("_bucket") != has_le) return fail("le label on the wrong sample");
    }
    sampled[family] = true;

    std::sort(labels.begin(), labels.end());
    std::string key = name;
    if (!labels.empty()) {
      key += "{";
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) key += ",";
        key += labels[i].first + "=\"" + labels[i].second + "\"";
      }
      key += "}";
    }
    if (!out.samples.emplace(key, value).second) return fail("series given twice");
  }
  return out;
}

}  // namespace kms::app::metrics::testing

#endif  // KMS_INTERNAL_APP_METRICS_EXPOSITION_TEST_UTIL_H_
