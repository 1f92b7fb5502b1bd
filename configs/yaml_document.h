// The first document of a YAML stream as a node graph, built from libyaml's parser events.
// An alias is a second reference to the node its anchor names, never a copy, so a "billion
// laughs" file stays as small as it is written; merge keys (<<) are resolved on lookup, each
// merged mapping visited at most once per lookup.
//
// Whatever libyaml refuses is a syntax error, "yaml: line N: PROBLEM" with libyaml's own
// problem text and the 1-based line of the problem. Events are counted as they come, so a
// document nested deeper than kMaxYamlDepth, or a flow collection that could be a mapping key
// holding more than kMaxHeldTokens nodes, is refused at the event that crosses the limit.
// Reading stops at the end of the first document: what follows it is not read at all.
//
// Scalar values are kept in memory that is wiped when the document is destroyed; libyaml's
// input buffers, queued tokens and events are wiped before they are freed (its scanner's
// short-lived working strings are out of reach and are not). A YamlDocument is immutable after
// ParseYamlDocument returns and may then be read from any thread.
#ifndef KMS_CONFIGS_YAML_DOCUMENT_H_
#define KMS_CONFIGS_YAML_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/secret/wiping_allocator.h"

namespace kms::configs {

// Deepest nesting of sequences and mappings accepted in a configuration file.
inline constexpr int kMaxYamlDepth = 256;

// Most nodes accepted inside one flow collection that could be a mapping key, i.e. one nested
// in another flow collection or first on its line (a JSON-style file as a whole). No
// configuration comes near it; it bounds what one such collection may cost.
inline constexpr std::size_t kMaxHeldTokens = 100'000;

// Largest input accepted, so that offsets and line numbers fit their types.
inline constexpr std::size_t kMaxYamlInput = std::size_t{1} << 30;

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping };

// A node reached from a merge key or a merged lookup, and how: `alias` when the entry naming it
// was written as an alias, `in_alias` when the way there already went through one. A decoder
// counts the nodes it decodes through aliases to refuse documents that expand without bound.
struct NodeRef {
  std::uint32_t node = 0;
  bool alias = false;
  bool in_alias = false;
};

// The values of one key found by a merged lookup, and what the search examined.
struct MergedValues {
  std::vector<NodeRef> values;  // in file order
  std::size_t steps = 0;        // mappings visited and keys compared in them
  std::size_t alias_steps = 0;  // of those, in mappings reached through an alias
};

struct YamlNode {
  NodeKind kind = NodeKind::kScalar;
  bool plain = false;       // a plain (unquoted, non-block) scalar without an explicit tag
  std::uint32_t tag = 0;    // scalars: index into the tag table (the non-specific ! included);
                            // 0: no explicit tag
  int line = 0;             // 0-based line where the node starts (its anchor or tag included)
  std::uint32_t begin = 0;  // scalars: offset of the value; collections: of the first entry
  std::uint32_t size = 0;   // scalars: bytes; collections: entries (mappings: 2 per pair)
};

class YamlDocument {
 public:
  YamlDocument() = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  ~YamlDocument();

  // The document's root node; none for an empty stream.
  std::optional<std::uint32_t> root() const { return root_; }
  const YamlNode& node(std::uint32_t index) const { return nodes_[index]; }

  // A scalar's value after unquoting and folding.
  std::string_view Value(const YamlNode& n) const {
    return std::string_view(text_).substr(n.begin, n.size);
  }
  // A scalar's full explicit tag; empty when it has none.
  std::string_view Tag(const YamlNode& n) const { return tags_[n.tag]; }
  // A collection's entries in file order; a mapping's alternate key, value, key, value...
  std::span<const std::uint32_t> Children(const YamlNode& n) const {
    return std::span<const std::uint32_t>(children_).subspan(n.begin, n.size);
  }
  // True when entry `i` of collection `n` was written as an alias of an anchored node.
  bool IsAliasEntry(const YamlNode& n, std::size_t i) const { return alias_entries_[n.begin + i]; }

  // True when some mapping of the document has a sequence or a mapping as a key (written as such
  // or as an alias of one).
  bool HasCollectionKeys() const { return has_collection_keys_; }

  // True for a merge key: a plain << or one under the non-specific tag (! <<, ! '<<'), or a
  // scalar tagged !!merge.
  bool IsMergeKey(const YamlNode& key) const;

  // The entry of mapping `n`'s last merge key, the one that applies; none when it has none.
  std::optional<std::size_t> LastMergeKey(const YamlNode& n) const;

  // The mappings that merge value `value` names, in order of precedence: the mapping itself,
  // or the mappings of a sequence. Anything else is an error ("yaml: line N: map merge
  // requires map or sequence of maps as the value").
  absl::StatusOr<std::vector<NodeRef>> MergeSources(const NodeRef& value) const;

  // The values of `key` in the first of `sources` (searched depth first through their own
  // last merge keys, in order of precedence) that holds the key explicitly, in file order; no
  // values when none does. Iterative, and each mapping is visited once, so shared, cyclic or
  // file-long merge chains cost no more than their size.
  absl::StatusOr<MergedValues> LookupMerged(const std::vector<NodeRef>& sources,
                                            std::string_view key) const;

 private:
  friend class DocumentBuilder;

  std::vector<YamlNode> nodes_;
  secret::SecretString text_;            // scalar values, back to back
  std::vector<std::uint32_t> children_;  // collection entries, each collection contiguous
  std::vector<bool> alias_entries_;      // per entry of children_: written as an alias
  std::vector<std::string> tags_{""};
  std::optional<std::uint32_t> root_;
  bool has_collection_keys_ = false;
};

// Parses the first document of `content` (UTF-8, or UTF-16 with a byte order mark) into
// `doc`, which must be new. On failure the error is a syntax error as described above and
// `doc` must not be used.
absl::Status ParseYamlDocument(std::string_view content, YamlDocument& doc);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_YAML_DOCUMENT_H_
