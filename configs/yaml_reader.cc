#include "configs/yaml_reader.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "configs/alias_limit.h"
#include "configs/config_schema.h"
#include "configs/duration.h"
#include "configs/yaml_scalar.h"
#include "fmt/format.h"
#include "pkg/text/quote.h"
#include "pkg/text/utf8.h"

namespace kms::configs {
namespace {

template <typename Schema>
constexpr std::size_t kRowCount = std::tuple_size_v<decltype(Schema::rows)>;

// Decodes the node graph into a record, field by field, by the schema. Type mismatches are
// collected, each fault in the file once however many aliases lead to it; a failure that stops
// decoding (a bad merge value, excessive aliasing) is kept in `fatal_`.
//
// Every key compared and every value decoded is a step, and so is following an alias; the
// steps taken inside an aliased node (or a mapping merged through an alias) are alias steps.
// The two counts decide when a document expands too much (alias_limit.h), checked at every
// step, so the work done before giving up stays in proportion to the file.
class Decoder {
 public:
  explicit Decoder(const YamlDocument& doc) : doc_(doc) {}

  absl::Status DecodeConfig(std::uint32_t root, Config& c) {
    const YamlNode& n = doc_.node(root);
    // An explicit null document means "nothing set", the same as an empty file.
    if (Resolve(n).type == ScalarType::kNull) return absl::OkStatus();
    if (!Step()) return fatal_;
    if (n.kind != NodeKind::kMapping) {
      Mismatch(root, kConfigSchema.type);
    } else {
      Record(root, kConfigSchema, c);
    }
    if (!fatal_.ok()) return fatal_;
    if (mismatches_.empty()) return absl::OkStatus();
    return absl::InvalidArgumentError("yaml: unmarshal errors:\n  " +
                                      absl::StrJoin(mismatches_, "\n  "));
  }

 private:
  ResolvedScalar Resolve(const YamlNode& n) const {
    if (n.kind == NodeKind::kSequence) return {ScalarType::kOther, "!!seq"};
    if (n.kind == NodeKind::kMapping) return {ScalarType::kOther, "!!map"};
    return ResolveScalar(doc_.Value(n), n.plain, doc_.Tag(n));
  }

  bool IsNull(const YamlNode& n) const {
    return n.kind == NodeKind::kScalar && Resolve(n).type == ScalarType::kNull;
  }

  // Counts `n` steps, alias steps when inside an alias, and fails the document when the alias
  // steps have grown out of proportion. Returns false once decoding must stop.
  bool Step(std::size_t n = 1) { return Step(n, 0); }
  bool Step(std::size_t n, std::size_t alias_n) {
    if (!fatal_.ok()) return false;
    decodes_ += n;
    alias_decodes_ += alias_depth_ > 0 ? n : alias_n;
    if (ExcessiveAliasing(decodes_, alias_decodes_)) {
      fatal_ = absl::InvalidArgumentError(std::string(kExcessiveAliasing));
      return false;
    }
    return true;
  }

  // Decodes entry `ref` into the member of `out` that `row` names: an alias costs a step of
  // its own, then everything below it counts as alias steps.
  template <typename Row, typename R>
  void Decode(const NodeRef& ref, const Row& row, R& out) {
    const int outer = alias_depth_;
    if (ref.in_alias) ++alias_depth_;
    if (!ref.alias || Step()) {
      if (ref.alias) ++alias_depth_;
      if (Step()) DecodeMember(ref.node, row, out.*row.member);
    }
    alias_depth_ = outer;
  }

  // A field row decodes by its member's type, a section row by its own rows.
  template <typename P, typename M>
  void DecodeMember(std::uint32_t v, const FieldRow<P, M>&, M& out) {
    Value(v, out);
  }
  template <typename P, typename M, typename S>
  void DecodeMember(std::uint32_t v, const SectionRow<P, M, S>& row, M& out) {
    Section(v, row.schema, out);
  }

  // A key of a mapping, compared with the schema's keys: one step, two through an alias.
  bool KeyStep(bool alias) {
    if (!Step()) return false;
    if (!alias) return true;
    ++alias_depth_;
    const bool ok = Step();
    --alias_depth_;
    return ok;
  }

  void Mismatch(std::uint32_t index, std::string_view into) {
    // Aliases can lead to one node many times; its fault is reported once.
    if (!reported_.emplace(index, into).second) return;
    const YamlNode& n = doc_.node(index);
    std::string shown;
    if (n.kind == NodeKind::kScalar) {
      const std::string_view value = doc_.Value(n);
      shown = text::CharCount(value) > 10 ? text::Escape(text::FirstChars(value, 7)) + "..."
                                          : text::Escape(value);
      shown = " `" + shown + "`";
    }
    mismatches_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line + 1,
                                      text::Escape(Resolve(n).tag), shown, into));
  }

  // Decodes mapping `m` into `out` by `schema`. Explicit keys are applied in file order, so a
  // later duplicate wins and mismatches are reported in reading order; fields given nowhere in
  // the mapping are then looked up in the mappings its last merge key names. A key that is a
  // sequence or a mapping, here or in a merged mapping, is a mismatch of its own: it is read as
  // text, which it cannot be, and its value is not read.
  template <typename S, typename R>
  void Record(std::uint32_t m, const S& schema, R& out) {
    std::array<bool, kRowCount<S>> seen{};
    std::optional<NodeRef> merge;
    const YamlNode& mapping = doc_.node(m);
    const std::span<const std::uint32_t> entries = doc_.Children(mapping);
    // Only a document with such keys pays for looking through merged mappings for them.
    const std::optional<std::size_t> applied_merge =
        doc_.HasCollectionKeys() ? doc_.LastMergeKey(mapping) : std::nullopt;
    for (std::size_t i = 0; i + 1 < entries.size() && fatal_.ok(); i += 2) {
      const YamlNode& k = doc_.node(entries[i]);
      if (doc_.IsMergeKey(k)) {
        merge = NodeRef{entries[i + 1], doc_.IsAliasEntry(mapping, i + 1), alias_depth_ > 0};
        if (applied_merge == i) RefuseMergedCollectionKeys(*merge);
        continue;
      }
      if (!KeyStep(doc_.IsAliasEntry(mapping, i))) return;
      if (k.kind != NodeKind::kScalar) {
        Mismatch(entries[i], kTypeName<std::string>);
        continue;
      }
      const std::string_view key = doc_.Value(k);
      const NodeRef value{entries[i + 1], doc_.IsAliasEntry(mapping, i + 1), false};
      std::size_t f = 0;
      ForEachRow(schema, [&](const auto& row) {
        if (row.key == key) {
          Decode(value, row, out);
          seen[f] = true;
        }
        ++f;
      });
    }
    if (!merge || !fatal_.ok()) return;
    const absl::StatusOr<std::vector<NodeRef>> sources = doc_.MergeSources(*merge);
    if (!sources.ok()) {
      fatal_ = sources.status();
      return;
    }
    std::size_t f = 0;
    ForEachRow(schema, [&](const auto& row) {
      if (seen[f++] || !fatal_.ok()) return;
      const absl::StatusOr<MergedValues> found = doc_.LookupMerged(*sources, row.key);
      if (!found.ok()) {
        fatal_ = found.status();
        return;
      }
      if (!Step(found->steps, found->alias_steps)) return;
      for (const NodeRef& v : found->values) Decode(v, row, out);
    });
  }

  // Refuses the sequence and mapping keys of the mappings that merge value `merge` brings in,
  // at the merge key's place, in the order a merge reads them: its mappings last to first, each
  // one's keys in file order with the mappings of its own last merge key read at that key's
  // place. Each mapping is read once; a nested merge value that names no mappings is passed
  // over, as the merged lookups refuse it when they reach it.
  void RefuseMergedCollectionKeys(const NodeRef& merge) {
    struct Walk {
      NodeRef mapping;
      std::size_t next = 0;  // entry to read next; 0: not started
      std::optional<std::size_t> merge = std::nullopt;
    };
    const absl::StatusOr<std::vector<NodeRef>> sources = doc_.MergeSources(merge);
    if (!sources.ok()) return;  // refused once the mapping's own keys are read
    // Read from the top; a merge's mappings are pushed in order, so the last is read first.
    std::vector<Walk> stack;
    for (const NodeRef& s : *sources) stack.push_back({.mapping = s});
    std::unordered_set<std::uint32_t> visited;
    std::size_t steps = 0, alias_steps = 0;
    while (!stack.empty()) {
      Walk& w = stack.back();
      const YamlNode& mapping = doc_.node(w.mapping.node);
      const bool in_alias = w.mapping.alias || w.mapping.in_alias;
      if (w.next == 0) {
        if (!visited.insert(w.mapping.node).second) {
          stack.pop_back();
          continue;
        }
        w.merge = doc_.LastMergeKey(mapping);
        ++steps;
        if (in_alias) ++alias_steps;
      }
      const std::span<const std::uint32_t> entries = doc_.Children(mapping);
      std::vector<NodeRef> merged;
      while (merged.empty() && w.next + 1 < entries.size()) {
        const std::size_t i = w.next;
        w.next += 2;
        ++steps;
        if (in_alias) ++alias_steps;
        const YamlNode& k = doc_.node(entries[i]);
        if (w.merge == i) {
          absl::StatusOr<std::vector<NodeRef>> more =
              doc_.MergeSources({entries[i + 1], doc_.IsAliasEntry(mapping, i + 1), in_alias});
          if (more.ok()) merged = *std::move(more);
        } else if (k.kind != NodeKind::kScalar) {
          Mismatch(entries[i], kTypeName<std::string>);
        }
      }
      // `w` is not used past here: a mapping whose merge key comes last is done before its merges.
      if (w.next + 1 >= entries.size()) stack.pop_back();
      for (const NodeRef& r : merged) stack.push_back({.mapping = r});
    }
    Step(steps, alias_steps);
  }

  // A section: null zeroes it, a mapping replaces it whole, anything else is a mismatch.
  template <typename S, typename R>
  void Section(std::uint32_t v, const S& schema, R& out) {
    const YamlNode& n = doc_.node(v);
    if (IsNull(n)) {
      out = R{};
    } else if (n.kind != NodeKind::kMapping) {
      Mismatch(v, schema.type);
    } else {
      out = R{};
      Record(v, schema, out);
    }
  }

  // An optional section: null removes it.
  template <typename S, typename R>
  void Section(std::uint32_t v, const S& schema, std::optional<R>& out) {
    const YamlNode& n = doc_.node(v);
    if (IsNull(n)) {
      out.reset();
    } else if (n.kind != NodeKind::kMapping) {
      Mismatch(v, schema.type);
    } else {
      out.emplace();
      Record(v, schema, *out);
    }
  }

  // Any scalar is text as written; only its quoting is removed. Secrets go to locked text.
  template <typename Text>
  requires std::is_same_v<Text, std::string> || std::is_same_v<Text, secret::LockedString>
  void Value(std::uint32_t v, Text& out) {
    const YamlNode& n = doc_.node(v);
    if (IsNull(n)) {
      out.clear();
    } else if (n.kind == NodeKind::kScalar) {
      out.assign(doc_.Value(n));
    } else {
      Mismatch(v, kTypeName<Text>);
    }
  }

  void Value(std::uint32_t v, bool& out) {
    const YamlNode& n = doc_.node(v);
    const ResolvedScalar r = Resolve(n);
    if (r.type == ScalarType::kNull) {
      out = false;
      return;
    }
    if (r.type == ScalarType::kBool) {
      if (const std::optional<bool> b = TruthWord(doc_.Value(n))) {
        out = *b;
        return;
      }
    }
    Mismatch(v, kTypeName<bool>);
  }

  void Value(std::uint32_t v, std::int64_t& out) { Int(v, out); }
  void Value(std::uint32_t v, std::int8_t& out) { Int(v, out); }

  // Duration notation, or an integer (or float, cut) count of nanoseconds.
  void Value(std::uint32_t v, std::chrono::nanoseconds& out) {
    const YamlNode& n = doc_.node(v);
    const ResolvedScalar r = Resolve(n);
    if (r.type == ScalarType::kNull) {
      out = std::chrono::nanoseconds(0);
      return;
    }
    if (n.kind == NodeKind::kScalar) {
      if (r.type == ScalarType::kStr ||
          (r.type == ScalarType::kOther && !r.tag.starts_with("!!"))) {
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
    Mismatch(v, kTypeName<std::chrono::nanoseconds>);
  }

  // An integer or a float cut toward zero, when it fits [lo, hi].
  std::optional<std::int64_t> Integer(const YamlNode& n, ScalarType type, std::int64_t lo,
                                      std::int64_t hi) const {
    if (type == ScalarType::kInt) {
      const std::optional<__int128> i = ParseInt(doc_.Value(n));
      if (i && *i >= lo && *i <= hi) return static_cast<std::int64_t>(*i);
    } else if (type == ScalarType::kFloat) {
      std::optional<double> f = ParseFloat(doc_.Value(n));
      // A float tag may sit on integer digits (!!float 3).
      if (!f) {
        if (const std::optional<__int128> i = ParseInt(doc_.Value(n))) f = static_cast<double>(*i);
      }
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
  void Int(std::uint32_t v, T& out) {
    const YamlNode& n = doc_.node(v);
    const ResolvedScalar r = Resolve(n);
    if (r.type == ScalarType::kNull) {
      out = 0;
      return;
    }
    if (n.kind == NodeKind::kScalar) {
      if (const std::optional<std::int64_t> i =
              Integer(n, r.type, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) {
        out = static_cast<T>(*i);
        return;
      }
    }
    Mismatch(v, kTypeName<T>);
  }

  const YamlDocument& doc_;
  std::vector<std::string> mismatches_;
  std::set<std::pair<std::uint32_t, std::string_view>> reported_;  // node, type: in mismatches_
  std::size_t decodes_ = 0;
  std::size_t alias_decodes_ = 0;
  int alias_depth_ = 0;  // aliases being expanded around the current node
  absl::Status fatal_;
};

}  // namespace

absl::Status UnmarshalConfig(std::string_view content, Config& out) {
  YamlDocument doc;
  if (absl::Status s = ParseYamlDocument(content, doc); !s.ok()) return s;
  if (!doc.root()) return absl::OkStatus();
  Config decoded = out;
  if (absl::Status s = Decoder(doc).DecodeConfig(*doc.root(), decoded); !s.ok()) return s;
  out = std::move(decoded);
  return absl::OkStatus();
}

}  // namespace kms::configs
