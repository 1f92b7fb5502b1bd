#include "configs/yaml_reader.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "configs/duration.h"
#include "configs/quote.h"
#include "configs/secret_string.h"
#include "fmt/format.h"

namespace kms::configs {
namespace {

constexpr std::string_view kYAMLTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// ---------------------------------------------------------------------------------------
// The document as a flat graph. Aliases become a second reference to the anchored node, so a
// "billion laughs" file stays as small as it is written.

enum class Kind : std::uint8_t { kNull, kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kNull;
  bool plain = false;       // a plain (unquoted, non-block) scalar without an explicit tag
  std::uint32_t tag = 0;    // index into Document::tags; 0: no explicit tag
  int line = 0;             // 0-based line of the node's first character
  std::uint32_t begin = 0;  // scalars: offset into Document::text; collections: into children
  std::uint32_t size = 0;   // scalars: bytes; collections: child count (mappings: 2 per entry)
};

struct Document {
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // A short text lives inside the string object itself, which the allocator never sees.
  ~Document() { ::explicit_bzero(text.data(), text.size()); }

  std::vector<Node> nodes;
  SecretString text;                    // scalar values, back to back
  std::vector<std::uint32_t> children;  // collection entries, each collection contiguous
  std::vector<std::string> tags{""};
  std::optional<std::uint32_t> root;

  std::string_view Value(const Node& n) const {
    return std::string_view(text).substr(n.begin, n.size);
  }
  std::span<const std::uint32_t> Children(const Node& n) const {
    return std::span<const std::uint32_t>(children).subspan(n.begin, n.size);
  }
};

// An input stream over text owned by the caller, so the file's content (secrets included) is
// not copied once more. The parser only reads from it.
class ViewBuf final : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// Thrown from inside the parser's callbacks to stop it; caught in UnmarshalConfig.
struct TooDeep {
  int line;  // 0-based
};

// Builds a Document from the parser's events without recursion of its own.
class Builder final : public YAML::EventHandler {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  bool done() const { return done_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done_ = true; }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Attach(Add(Node{.kind = Kind::kNull, .line = mark.line}, anchor));
  }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // The parser has already refused aliases of undefined anchors.
    Attach(anchors_.at(anchor));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node n{.kind = Kind::kScalar, .plain = tag == "?", .line = mark.line};
    n.tag = TagIndex(tag);
    n.begin = static_cast<std::uint32_t>(doc_.text.size());
    n.size = static_cast<std::uint32_t>(value.size());
    doc_.text += value;
    Attach(Add(n, anchor));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(Node{.kind = Kind::kSequence, .line = mark.line}, anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(Node{.kind = Kind::kMapping, .line = mark.line}, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  std::uint32_t TagIndex(const std::string& tag) {
    if (tag == "?" || tag == "!" || tag.empty()) return 0;
    const auto [it, added] =
        tag_index_.try_emplace(tag, static_cast<std::uint32_t>(doc_.tags.size()));
    if (added) doc_.tags.push_back(tag);
    return it->second;
  }

  std::uint32_t Add(const Node& n, YAML::anchor_t anchor) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(n);
    if (anchor != YAML::NullAnchor) {
      // The parser numbers anchors 1, 2, 3, ... in order of appearance.
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = index;
    }
    return index;
  }

  void Attach(std::uint32_t index) {
    if (open_.empty()) {
      if (!doc_.root) doc_.root = index;
      return;
    }
    pending_[open_.size() - 1].push_back(index);
  }

  void Open(const Node& n, YAML::anchor_t anchor) {
    if (static_cast<int>(open_.size()) >= kMaxYAMLDepth) throw TooDeep{n.line};
    const std::uint32_t index = Add(n, anchor);
    Attach(index);
    open_.push_back(index);
    if (pending_.size() < open_.size()) pending_.emplace_back();
    pending_[open_.size() - 1].clear();
  }

  void Close() {
    std::vector<std::uint32_t>& entries = pending_[open_.size() - 1];
    Node& n = doc_.nodes[open_.back()];
    n.begin = static_cast<std::uint32_t>(doc_.children.size());
    n.size = static_cast<std::uint32_t>(entries.size());
    doc_.children.insert(doc_.children.end(), entries.begin(), entries.end());
    entries.clear();
    open_.pop_back();
  }

  Document& doc_;
  std::unordered_map<std::string, std::uint32_t> tag_index_;
  std::vector<std::uint32_t> anchors_;
  std::vector<std::uint32_t> open_;                  // collections being read, outermost first
  std::vector<std::vector<std::uint32_t>> pending_;  // their entries so far, reused per depth
  bool done_ = false;
};

// What the parser would hold in memory before it can emit a single event, checked on the raw
// text first. A flow collection that may turn out to be a mapping key ("[a, b]: c") keeps
// every token inside it queued until it closes, at a few hundred bytes per token: a few
// megabytes of "[" or of "[[a,a,a,..." would cost gigabytes. Such collections are those opened
// inside another flow collection, or first on a line in block context (after any "- ", "? ",
// ": " indicators, anchors and tags). This scan follows flow brackets, quotes and comments, not
// every YAML rule, so it may count a "[" inside a block scalar; it never misses a real flow opener
// at the start of a token. Only the first document is scanned.
struct FlowLimitError {
  int line;  // 0-based
  std::string problem;
};

std::optional<FlowLimitError> CheckFlowLimits(std::string_view s) {
  int depth = 0;
  int line = 0;
  bool token_start = true;         // the previous character ends a token
  bool line_start = true;          // at column 0
  bool block_key_possible = true;  // block context: nothing but indicators so far on this line
  bool content_seen = false;
  int held_depth = -1;  // depth outside the held collection being scanned; -1: none
  std::size_t held_tokens = 0;
  const std::size_t n = s.size();

  auto is_blank = [&](std::size_t k) {
    return k >= n || s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n';
  };
  // Counts one token; false once the held tokens exceed the limit.
  auto count = [&]() { return held_depth < 0 || ++held_tokens <= kMaxHeldTokens; };
  auto too_many = [&]() {
    return FlowLimitError{
        line, fmt::format("flow collection too large (more than {} tokens)", kMaxHeldTokens)};
  };

  for (std::size_t i = 0; i < n;) {
    const char c = s[i];
    if (line_start) {
      line_start = false;
      const std::string_view marker = s.substr(i, 3);
      if ((marker == "---" || marker == "...") && is_blank(i + 3)) {
        if (marker == "..." || content_seen) return std::nullopt;
        i += 3;
        continue;
      }
    }
    switch (c) {
      case '\n':
        ++line;
        line_start = true;
        block_key_possible = true;
        token_start = true;
        ++i;
        continue;
      case ' ':
      case '\t':
      case '\r':
        token_start = true;
        ++i;
        continue;
      case '#':
        if (token_start) {
          while (i < n && s[i] != '\n') ++i;
          continue;
        }
        break;
      case '-':
      case '?':
      case ':':
        if (depth == 0 && token_start && is_blank(i + 1)) {
          ++i;  // an indicator: a key may still follow on this line
          continue;
        }
        break;
      case '&':
      case '!':
        if (depth == 0 && token_start) {
          // An anchor or tag belongs to the node after it, which may still be a key.
          while (!is_blank(i)) ++i;
          continue;
        }
        break;
      case '"':
      case '\'':
        if (token_start) {
          content_seen = true;
          block_key_possible = false;
          if (!count()) return too_many();
          for (++i; i < n; ++i) {
            if (s[i] == c) {
              if (c == '\'' && i + 1 < n && s[i + 1] == '\'') {
                ++i;
                continue;
              }
              break;
            }
            if (c == '"' && s[i] == '\\' && i + 1 < n) ++i;
            if (s[i] == '\n') ++line;
          }
          ++i;
          token_start = false;
          continue;
        }
        break;
      case '[':
      case '{':
        if (token_start) {
          content_seen = true;
          if (held_depth < 0 && (depth > 0 || block_key_possible)) {
            held_depth = depth;
            held_tokens = 0;
          }
          if (!count()) return too_many();
          if (++depth > kMaxYAMLDepth) {
            return FlowLimitError{line, fmt::format("exceeded max depth of {}", kMaxYAMLDepth)};
          }
          ++i;
          continue;
        }
        break;
      case ']':
      case '}':
      case ',':
        if (depth > 0) {
          if (!count()) return too_many();
          if (c != ',') {
            --depth;
            if (depth == held_depth) held_depth = -1;
            if (depth == 0) block_key_possible = false;
          }
          token_start = true;
          ++i;
          continue;
        }
        break;
      default:
        break;
    }
    // Any other character: part of a plain scalar, an alias or another indicator.
    if (token_start && !count()) return too_many();
    content_seen = true;
    if (depth == 0) block_key_possible = false;
    token_start = false;
    ++i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Scalar resolution: which YAML 1.1 type a scalar denotes.

enum class Type { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kOther };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<bool> TruthWord(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A YAML integer: optional sign, then 0b binary, 0x hex, 0o or leading-0 octal, or decimal;
// underscores may separate digits. Values beyond any 64-bit range saturate, so that they are
// still recognised as integers and then refused as out of range. Base-60 forms (1:30) are
// read as text.
std::optional<__int128> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'b' ? 2 : s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  } else if (s.empty() || !IsDigit(s[0])) {
    return std::nullopt;
  }
  constexpr __int128 kCap = static_cast<__int128>(1) << 65;
  __int128 value = 0;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    any_digit = true;
    value = value * base + d;
    if (value > kCap) value = kCap;
  }
  if (!any_digit) return std::nullopt;
  return negative ? -value : value;
}

// A YAML float: optional sign and digits with a fraction and/or an exponent (1.5, .5, 2.,
// 1e3, 6.02e+23), underscores allowed in the digits; or .inf, -.inf, .nan in their three
// spellings.
std::optional<double> ParseFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  std::string digits;
  std::size_t i = 0;
  bool mantissa_digit = false, dot = false, exponent = false;
  for (; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
    if (body[i] == '_') {
      if (i == 0) return std::nullopt;
      continue;
    }
    mantissa_digit = true;
    digits += body[i];
  }
  if (i < body.size() && body[i] == '.') {
    dot = true;
    digits += '.';
    for (++i; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
      if (body[i] == '_') continue;
      mantissa_digit = true;
      digits += body[i];
    }
  }
  if (!mantissa_digit) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    digits += 'e';
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) digits += body[i++];
    const std::size_t start = i;
    for (; i < body.size() && IsDigit(body[i]); ++i) digits += body[i];
    if (i == start) return std::nullopt;
  }
  if (i != body.size() || !(dot || exponent)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike and leaves the value unset; strtod
    // gives infinity or zero. A fixed C locale keeps "." the decimal point.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    if (c_locale == locale_t{}) return std::nullopt;
    value = ::strtod_l(digits.c_str(), nullptr, c_locale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A YAML 1.1 timestamp: 2001-12-14, 2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5,
// 2001-12-15T02:59:43.1Z.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t count = 0;
    while (i < s.size() && count < max && IsDigit(s[i])) ++i, ++count;
    return count >= min;
  };
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  };
  if (!(digits(4, 4) && literal('-') && digits(1, 2) && literal('-') && digits(1, 2))) {
    return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!(digits(1, 2) && literal(':') && digits(2, 2) && literal(':') && digits(2, 2))) {
    return false;
  }
  if (literal('.')) digits(0, std::string_view::npos);
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size() || literal('Z')) return i == s.size();
  if (!(literal('+') || literal('-'))) return false;
  if (!digits(1, 2)) return false;
  if (literal(':') && !digits(2, 2)) return false;
  return i == s.size();
}

Type ResolvePlain(std::string_view s) {
  if (IsNullWord(s)) return Type::kNull;
  if (TruthWord(s)) return Type::kBool;
  if (ParseInt(s)) return Type::kInt;
  if (ParseFloat(s)) return Type::kFloat;
  if (IsTimestamp(s)) return Type::kTimestamp;
  return Type::kStr;
}

// ---------------------------------------------------------------------------------------
// Decoding the graph into the record.

// Thrown for failures that stop decoding at once; caught in UnmarshalConfig.
struct Fatal {
  std::string message;
};

class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  const std::vector<std::string>& mismatches() const { return mismatches_; }

  void DecodeConfig(std::uint32_t n, Config& c) {
    const Node& node = doc_.nodes[n];
    // An explicit null document means "nothing set", the same as an empty file.
    if (node.kind == Kind::kNull) return;
    if (node.kind != Kind::kMapping) return Mismatch(n, "configs.Config");
    const Field fields[] = {
        {"serviceVersion", [&](std::uint32_t v) { Text(v, c.ServiceVersion); }},
        {"organization", [&](std::uint32_t v) { Text(v, c.Organization); }},
        {"recordsMasterKeySecret", [&](std::uint32_t v) { Text(v, c.RecordsMasterKeySecret); }},
        {"recordsPepper", [&](std::uint32_t v) { Text(v, c.RecordsPepper); }},
        {"http", [&](std::uint32_t v) { Server(v, c.HTTP); }},
        {"grpc", [&](std::uint32_t v) { Server(v, c.GRPC); }},
        {"log", [&](std::uint32_t v) { Log(v, c.Log); }},
        {"consul", [&](std::uint32_t v) { Consul(v, c.Consul); }},
    };
    Struct(n, fields);
  }

 private:
  struct Field {
    std::string_view key;
    std::function<void(std::uint32_t)> decode;
  };

  // The resolved type of a scalar and the short tag that names it in messages.
  struct Resolved {
    Type type;
    std::string tag;
  };

  Resolved Resolve(const Node& n) const {
    if (n.kind == Kind::kNull) return {Type::kNull, "!!null"};
    if (n.kind == Kind::kSequence) return {Type::kOther, "!!seq"};
    if (n.kind == Kind::kMapping) return {Type::kOther, "!!map"};
    if (n.tag != 0) {
      const std::string& tag = doc_.tags[n.tag];
      if (!tag.starts_with(kYAMLTagPrefix)) return {Type::kOther, tag};
      const std::string_view name = std::string_view(tag).substr(kYAMLTagPrefix.size());
      const std::string shortTag = "!!" + std::string(name);
      if (name == "str" || name == "binary") return {Type::kStr, shortTag};
      if (name == "int") return {Type::kInt, shortTag};
      if (name == "float") return {Type::kFloat, shortTag};
      if (name == "bool") return {Type::kBool, shortTag};
      if (name == "null") return {Type::kNull, shortTag};
      if (name == "timestamp") return {Type::kTimestamp, shortTag};
      return {Type::kOther, shortTag};
    }
    if (!n.plain) return {Type::kStr, "!!str"};
    switch (ResolvePlain(doc_.Value(n))) {
      case Type::kNull:
        return {Type::kNull, "!!null"};
      case Type::kBool:
        return {Type::kBool, "!!bool"};
      case Type::kInt:
        return {Type::kInt, "!!int"};
      case Type::kFloat:
        return {Type::kFloat, "!!float"};
      case Type::kTimestamp:
        return {Type::kTimestamp, "!!timestamp"};
      default:
        return {Type::kStr, "!!str"};
    }
  }

  void Mismatch(std::uint32_t index, std::string_view into) {
    const Node& n = doc_.nodes[index];
    std::string shown;
    if (n.kind == Kind::kScalar || n.kind == Kind::kNull) {
      const std::string_view value = doc_.Value(n);
      shown = CharCount(value) > 10 ? Escape(FirstChars(value, 7)) + "..." : Escape(value);
      shown = " `" + shown + "`";
    }
    mismatches_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line + 1,
                                      Escape(Resolve(n).tag), shown, into));
  }

  bool IsMergeKey(const Node& k) const {
    if (k.kind != Kind::kScalar) return false;
    if (k.tag != 0) return doc_.tags[k.tag] == kMergeTag;
    return k.plain && doc_.Value(k) == "<<";
  }

  // The mappings a merge value names, in order of precedence. Anything else is an error.
  std::vector<std::uint32_t> MergeSources(std::uint32_t value) const {
    const Node& n = doc_.nodes[value];
    if (n.kind == Kind::kMapping) return {value};
    if (n.kind == Kind::kSequence) {
      std::vector<std::uint32_t> sources(doc_.Children(n).begin(), doc_.Children(n).end());
      bool all_maps = true;
      for (std::uint32_t s : sources) all_maps &= doc_.nodes[s].kind == Kind::kMapping;
      if (all_maps) return sources;
    }
    throw Fatal{fmt::format(
        "yaml: line {}: map merge requires map or sequence of maps as the value", n.line + 1)};
  }

  // Values of `key` in mapping `m` in file order, and the value of its last merge key.
  void Scan(std::uint32_t m, std::string_view key, std::vector<std::uint32_t>& values,
            std::optional<std::uint32_t>& merge) const {
    const std::span<const std::uint32_t> entries = doc_.Children(doc_.nodes[m]);
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const Node& k = doc_.nodes[entries[i]];
      if (IsMergeKey(k)) {
        merge = entries[i + 1];
      } else if (k.kind == Kind::kScalar && doc_.Value(k) == key) {
        values.push_back(entries[i + 1]);
      }
    }
  }

  // Finds `key` among the mappings merged into one: the first source (depth first, in order
  // of precedence) that holds the key explicitly wins. Each mapping is visited once, so
  // shared or cyclic merges cost no more than their size. Iterative: merge chains through
  // aliases can be as long as the file.
  std::vector<std::uint32_t> LookupMerged(const std::vector<std::uint32_t>& sources,
                                          std::string_view key) const {
    std::unordered_set<std::uint32_t> visited;
    std::vector<std::uint32_t> stack(sources.rbegin(), sources.rend());
    while (!stack.empty()) {
      const std::uint32_t m = stack.back();
      stack.pop_back();
      if (!visited.insert(m).second) continue;
      std::vector<std::uint32_t> values;
      std::optional<std::uint32_t> merge;
      Scan(m, key, values, merge);
      if (!values.empty()) return values;
      if (merge) {
        const std::vector<std::uint32_t> more = MergeSources(*merge);
        stack.insert(stack.end(), more.rbegin(), more.rend());
      }
    }
    return {};
  }

  // Decodes mapping `m` field by field. Explicit keys are applied in file order, so a later
  // duplicate wins and mismatches are reported in reading order; keys given nowhere in the
  // mapping are then looked up in its merged mappings.
  void Struct(std::uint32_t m, std::span<const Field> fields) {
    std::vector<bool> seen(fields.size());
    std::optional<std::uint32_t> merge;
    const std::span<const std::uint32_t> entries = doc_.Children(doc_.nodes[m]);
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const Node& k = doc_.nodes[entries[i]];
      if (IsMergeKey(k)) {
        merge = entries[i + 1];
        continue;
      }
      if (k.kind != Kind::kScalar) continue;
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (doc_.Value(k) == fields[f].key) {
          fields[f].decode(entries[i + 1]);
          seen[f] = true;
          break;
        }
      }
    }
    if (!merge) return;
    const std::vector<std::uint32_t> sources = MergeSources(*merge);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (seen[f]) continue;
      for (std::uint32_t v : LookupMerged(sources, fields[f].key)) fields[f].decode(v);
    }
  }

  template <typename T>
  bool Section(std::uint32_t v, T& out, std::string_view type) {
    const Node& n = doc_.nodes[v];
    if (Resolve(n).type == Type::kNull) {
      out = T{};
      return false;
    }
    if (n.kind != Kind::kMapping) {
      Mismatch(v, type);
      return false;
    }
    out = T{};
    return true;
  }

  void Server(std::uint32_t v, ServerConfig& s) {
    if (!Section(v, s, "configs.ServerConfig")) return;
    const Field fields[] = {
        {"host", [&](std::uint32_t x) { Text(x, s.Host); }},
        {"port", [&](std::uint32_t x) { Int(x, s.Port, "int64"); }},
        {"tls", [&](std::uint32_t x) { TLS(x, s.TLS); }},
    };
    Struct(v, fields);
  }

  void TLS(std::uint32_t v, std::optional<ServerTLSConfig>& tls) {
    ServerTLSConfig t;
    if (!Section(v, t, "configs.ServerTLSConfig")) {
      tls.reset();
      return;
    }
    tls.emplace();
    ServerTLSConfig& out = *tls;
    const Field fields[] = {
        {"isEnabled", [&](std::uint32_t x) { Bool(x, out.IsEnabled); }},
        {"caFile", [&](std::uint32_t x) { Text(x, out.CAFile); }},
        {"certFile", [&](std::uint32_t x) { Text(x, out.CertFile); }},
        {"keyFile", [&](std::uint32_t x) { Text(x, out.KeyFile); }},
    };
    Struct(v, fields);
  }

  void Log(std::uint32_t v, LogConfig& l) {
    if (!Section(v, l, "configs.LogConfig")) return;
    const Field fields[] = {
        {"level", [&](std::uint32_t x) { Int(x, l.Level, "int8"); }},
        {"writeToFile", [&](std::uint32_t x) { Bool(x, l.WriteToFile); }},
        {"filePath", [&](std::uint32_t x) { Text(x, l.FilePath); }},
    };
    Struct(v, fields);
  }

  void Consul(std::uint32_t v, ConsulConfig& c) {
    if (!Section(v, c, "configs.ConsulConfig")) return;
    const Field fields[] = {
        {"enabled", [&](std::uint32_t x) { Bool(x, c.Enabled); }},
        {"agentHTTPAddr", [&](std::uint32_t x) { Text(x, c.AgentHTTPAddr); }},
        {"token", [&](std::uint32_t x) { Text(x, c.Token); }},
        {"serviceGroup", [&](std::uint32_t x) { Text(x, c.ServiceGroup); }},
        {"serviceIface", [&](std::uint32_t x) { Text(x, c.ServiceIface); }},
        {"serviceCheckProtocol", [&](std::uint32_t x) { Text(x, c.ServiceCheckProtocol); }},
        {"serviceCheckEndpoint", [&](std::uint32_t x) { Text(x, c.ServiceCheckEndpoint); }},
        {"reRegisterTime", [&](std::uint32_t x) { Duration(x, c.ReRegisterTime); }},
    };
    Struct(v, fields);
  }

  // Any scalar is text as written; only its quoting is removed.
  void Text(std::uint32_t v, std::string& out) {
    const Node& n = doc_.nodes[v];
    if (n.kind == Kind::kNull || (n.kind == Kind::kScalar && Resolve(n).type == Type::kNull)) {
      out.clear();
    } else if (n.kind == Kind::kScalar) {
      out.assign(doc_.Value(n));
    } else {
      Mismatch(v, "string");
    }
  }

  void Bool(std::uint32_t v, bool& out) {
    const Node& n = doc_.nodes[v];
    const Resolved r = Resolve(n);
    if (r.type == Type::kNull) {
      out = false;
      return;
    }
    if (r.type == Type::kBool) {
      if (const std::optional<bool> b = TruthWord(doc_.Value(n))) {
        out = *b;
        return;
      }
    }
    Mismatch(v, "bool");
  }

  // An integer or a float cut toward zero, when it fits [lo, hi].
  std::optional<std::int64_t> Integer(const Node& n, Type type, std::int64_t lo,
                                      std::int64_t hi) const {
    if (type == Type::kInt) {
      const std::optional<__int128> i = ParseInt(doc_.Value(n));
      if (i && *i >= lo && *i <= hi) return static_cast<std::int64_t>(*i);
    } else if (type == Type::kFloat) {
      const std::optional<double> f = ParseFloat(doc_.Value(n));
      if (f && std::isfinite(*f)) {
        const double t = std::trunc(*f);
        // Compared as doubles: 2^63 is exact, INT64_MAX is not.
        if (t >= static_cast<double>(lo) && t < static_cast<double>(hi) + 1.0) {
          return static_cast<std::int64_t>(t);
        }
      }
    }
    return std::nullopt;
  }

  template <typename T>
  void Int(std::uint32_t v, T& out, std::string_view type) {
    const Node& n = doc_.nodes[v];
    const Resolved r = Resolve(n);
    if (r.type == Type::kNull) {
      out = 0;
      return;
    }
    if (const std::optional<std::int64_t> i =
            Integer(n, r.type, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
      out = static_cast<T>(*i);
      return;
    }
    Mismatch(v, type);
  }

  void Duration(std::uint32_t v, std::chrono::nanoseconds& out) {
    const Node& n = doc_.nodes[v];
    const Resolved r = Resolve(n);
    if (r.type == Type::kNull) {
      out = std::chrono::nanoseconds(0);
      return;
    }
    if (n.kind == Kind::kScalar) {
      if (r.type == Type::kStr || (r.type == Type::kOther && !r.tag.starts_with("!!"))) {
        if (absl::StatusOr<std::chrono::nanoseconds> d = ParseDuration(doc_.Value(n)); d.ok()) {
          out = *d;
          return;
        }
      } else if (const std::optional<std::int64_t> i =
                     Integer(n, r.type, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max())) {
        out = std::chrono::nanoseconds(*i);
        return;
      }
    }
    Mismatch(v, "time.Duration");
  }

  const Document& doc_;
  std::vector<std::string> mismatches_;
};

std::string SyntaxError(int line, std::string_view problem) {
  if (line < 0) return "yaml: " + Escape(problem);
  return fmt::format("yaml: line {}: {}", line + 1, Escape(problem));
}

std::string TooDeepError(int line) {
  return SyntaxError(line, fmt::format("exceeded max depth of {}", kMaxYAMLDepth));
}

}  // namespace

absl::Status UnmarshalConfig(std::string_view content, Config& out) {
  if (const std::optional<FlowLimitError> e = CheckFlowLimits(content)) {
    return absl::InvalidArgumentError(SyntaxError(e->line, e->problem));
  }

  Document doc;
  {
    ViewBuf buf(content);
    std::istream in(&buf);
    Builder builder(doc);
    try {
      YAML::Parser parser(in);
      parser.HandleNextDocument(builder);
    } catch (const TooDeep& e) {
      return absl::InvalidArgumentError(TooDeepError(e.line));
    } catch (const YAML::DeepRecursion& e) {
      return absl::InvalidArgumentError(TooDeepError(e.mark.line));
    } catch (const YAML::Exception& e) {
      // Once the first document is complete, whatever follows it is not read.
      if (!builder.done()) return absl::InvalidArgumentError(SyntaxError(e.mark.line, e.msg));
    } catch (const std::exception& e) {
      if (!builder.done()) return absl::InvalidArgumentError(SyntaxError(-1, e.what()));
    }
  }
  if (!doc.root) return absl::OkStatus();

  Config decoded = out;
  Decoder decoder(doc);
  try {
    decoder.DecodeConfig(*doc.root, decoded);
  } catch (const Fatal& e) {
    return absl::InvalidArgumentError(e.message);
  }
  if (!decoder.mismatches().empty()) {
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& m : decoder.mismatches()) {
      text += "\n  ";
      text += m;
    }
    return absl::InvalidArgumentError(text);
  }
  out = std::move(decoded);
  return absl::OkStatus();
}

}  // namespace kms::configs
