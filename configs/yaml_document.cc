#include "configs/yaml_document.h"

#include <string.h>
#include <yaml.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "configs/line_counting.h"
#include "fmt/format.h"
#include "pkg/text/quote.h"

namespace kms::configs {
namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

std::string SyntaxError(std::size_t line, std::string_view problem) {
  return fmt::format("yaml: line {}: {}", line + 1, text::Escape(problem));
}

// libyaml's parser over text owned by the caller. The input is handed over one line at a
// time, so libyaml decodes (and checks) only what its scanner has reached: bytes after the end
// of the first document are never looked at. libyaml's buffers, which hold secrets, are wiped
// before they are freed.
class Parser {
 public:
  explicit Parser(std::string_view content) : rest_(content) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) yaml_parser_set_input(&parser_, &Parser::ReadLine, this);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    Wipe(parser_.raw_buffer.start, parser_.raw_buffer.end);
    Wipe(parser_.buffer.start, parser_.buffer.end);
    for (yaml_token_t* t = parser_.tokens.head; t != nullptr && t != parser_.tokens.tail; ++t) {
      if (t->type == YAML_SCALAR_TOKEN && t->data.scalar.value != nullptr) {
        ::explicit_bzero(t->data.scalar.value, t->data.scalar.length);
      }
    }
    yaml_parser_delete(&parser_);
  }

  bool ok() const { return ok_; }
  yaml_parser_t& get() { return parser_; }

 private:
  static void Wipe(unsigned char* start, unsigned char* end) {
    if (start != nullptr && end > start)
      ::explicit_bzero(start, static_cast<std::size_t>(end - start));
  }

  static int ReadLine(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
    Parser* self = static_cast<Parser*>(data);
    std::size_t n = std::min(size, self->rest_.size());
    if (const void* nl = ::memchr(self->rest_.data(), '\n', n)) {
      n = static_cast<std::size_t>(static_cast<const char*>(nl) - self->rest_.data()) + 1;
    }
    ::memcpy(buffer, self->rest_.data(), n);
    self->rest_.remove_prefix(n);
    *size_read = n;
    return 1;
  }

  yaml_parser_t parser_{};
  std::string_view rest_;
  bool ok_ = false;
};

// Owns one event; wipes a scalar's value before libyaml frees it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_.type == YAML_SCALAR_EVENT && event_.data.scalar.value != nullptr) {
      ::explicit_bzero(event_.data.scalar.value, event_.data.scalar.length);
    }
    yaml_event_delete(&event_);
  }
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

// The text of libyaml's failure, at the line of its problem. Reader errors (bytes that are
// not characters of the encoding, control characters) come with a byte offset rather than a
// position; it is turned into a line. A failure that comes with no position at all (running
// out of memory) is reported at the line the parser had reached.
std::string ParserError(const yaml_parser_t& p, std::string_view content) {
  const std::string_view problem =
      p.problem != nullptr ? std::string_view(p.problem)
                           : (p.error == YAML_MEMORY_ERROR ? "out of memory" : "unknown error");
  switch (p.error) {
    case YAML_READER_ERROR:
      if (p.encoding == YAML_UTF16LE_ENCODING || p.encoding == YAML_UTF16BE_ENCODING) {
        return SyntaxError(
            LineOfUtf16Offset(content, p.problem_offset, p.encoding == YAML_UTF16LE_ENCODING),
            problem);
      }
      return SyntaxError(LineOfUtf8Offset(content, p.problem_offset), problem);
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return SyntaxError(p.problem_mark.line, problem);
    default:
      return SyntaxError(p.mark.line, problem);
  }
}

}  // namespace

// Turns the events of one document into the graph, counting depth and held flow nodes.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(YamlDocument& doc) : doc_(doc) {}

  // Consumes one node event; fails when it breaks a limit or names an unknown anchor.
  absl::Status Add(const yaml_event_t& e) {
    const int line = static_cast<int>(e.start_mark.line);
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        if (absl::Status s = CountNode(line); !s.ok()) return s;
        const auto& d = e.data.scalar;
        // The non-specific tag ! is kept: it makes the scalar a value of no known type.
        const char* tag = reinterpret_cast<const char*>(d.tag);
        const bool has_tag = tag != nullptr;
        YamlNode n{.kind = NodeKind::kScalar,
                   .plain = !has_tag && d.style == YAML_PLAIN_SCALAR_STYLE,
                   .tag = has_tag ? TagIndex(tag) : 0,
                   .line = line,
                   .begin = static_cast<std::uint32_t>(doc_.text_.size()),
                   .size = static_cast<std::uint32_t>(d.length)};
        doc_.text_.append(reinterpret_cast<const char*>(d.value), d.length);
        Attach(NewNode(n, d.anchor));
        NoteBlockContent(e);
        return absl::OkStatus();
      }
      case YAML_ALIAS_EVENT: {
        if (absl::Status s = CountNode(line); !s.ok()) return s;
        const auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) {
          return absl::InvalidArgumentError(
              SyntaxError(e.start_mark.line, "found undefined alias"));
        }
        Attach(it->second, /*alias=*/true);
        NoteBlockContent(e);
        return absl::OkStatus();
      }
      case YAML_SEQUENCE_START_EVENT:
        return Open(NodeKind::kSequence, e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                    e.data.sequence_start.anchor, e);
      case YAML_MAPPING_START_EVENT:
        return Open(NodeKind::kMapping, e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE,
                    e.data.mapping_start.anchor, e);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        Close(e);
        return absl::OkStatus();
      default:
        return absl::OkStatus();
    }
  }

 private:
  struct OpenCollection {
    std::uint32_t node;
    bool flow;
  };
  struct PendingEntry {
    std::uint32_t node;
    bool alias;  // written as an alias
  };

  std::uint32_t TagIndex(const char* tag) {
    const auto [it, added] =
        tag_index_.try_emplace(tag, static_cast<std::uint32_t>(doc_.tags_.size()));
    if (added) doc_.tags_.emplace_back(tag);
    return it->second;
  }

  std::uint32_t NewNode(const YamlNode& n, const yaml_char_t* anchor) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.push_back(n);
    // A later anchor of the same name replaces the earlier one for the aliases after it.
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = index;
    return index;
  }

  void Attach(std::uint32_t index, bool alias = false) {
    if (open_.empty()) {
      if (!doc_.root_) doc_.root_ = index;
      return;
    }
    pending_[open_.size() - 1].push_back({index, alias});
  }

  // Counts a node inside a held flow collection.
  absl::Status CountNode(int line) {
    if (held_at_ >= 0 && ++held_nodes_ > kMaxHeldTokens) {
      return absl::InvalidArgumentError(SyntaxError(
          static_cast<std::size_t>(line),
          fmt::format("flow collection too large (more than {} tokens)", kMaxHeldTokens)));
    }
    return absl::OkStatus();
  }

  // Remembers where the last complete node of block context ended: a flow collection that
  // starts on that line is a value, one that starts a line could still be a key.
  void NoteBlockContent(const yaml_event_t& e) {
    if (flow_depth_ == 0) last_block_content_line_ = static_cast<long long>(e.end_mark.line);
  }

  absl::Status Open(NodeKind kind, bool flow, const yaml_char_t* anchor, const yaml_event_t& e) {
    const int line = static_cast<int>(e.start_mark.line);
    if (static_cast<int>(open_.size()) >= kMaxYamlDepth) {
      return absl::InvalidArgumentError(
          SyntaxError(e.start_mark.line, fmt::format("exceeded max depth of {}", kMaxYamlDepth)));
    }
    if (flow && held_at_ < 0 &&
        (flow_depth_ > 0 || last_block_content_line_ != static_cast<long long>(line))) {
      held_at_ = flow_depth_;
      held_nodes_ = 0;
    }
    if (absl::Status s = CountNode(line); !s.ok()) return s;
    if (flow) ++flow_depth_;
    const std::uint32_t index = NewNode(YamlNode{.kind = kind, .line = line}, anchor);
    Attach(index);
    open_.push_back({index, flow});
    if (pending_.size() < open_.size()) pending_.emplace_back();
    pending_[open_.size() - 1].clear();
    return absl::OkStatus();
  }

  void Close(const yaml_event_t& e) {
    if (open_.empty()) return;  // libyaml pairs every end with a start
    std::vector<PendingEntry>& entries = pending_[open_.size() - 1];
    YamlNode& n = doc_.nodes_[open_.back().node];
    n.begin = static_cast<std::uint32_t>(doc_.children_.size());
    n.size = static_cast<std::uint32_t>(entries.size());
    const bool mapping = n.kind == NodeKind::kMapping;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      doc_.children_.push_back(entries[i].node);
      doc_.alias_entries_.push_back(entries[i].alias);
      if (mapping && i % 2 == 0 && doc_.nodes_[entries[i].node].kind != NodeKind::kScalar) {
        doc_.has_collection_keys_ = true;
      }
    }
    entries.clear();
    if (open_.back().flow) {
      --flow_depth_;
      if (flow_depth_ == held_at_) held_at_ = -1;
      NoteBlockContent(e);
    }
    open_.pop_back();
  }

  YamlDocument& doc_;
  std::unordered_map<std::string, std::uint32_t> tag_index_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::vector<OpenCollection> open_;                // collections being read, outermost first
  std::vector<std::vector<PendingEntry>> pending_;  // their entries so far, reused per depth
  int flow_depth_ = 0;
  int held_at_ = -1;  // flow depth outside the held collection; -1: none is open
  std::size_t held_nodes_ = 0;
  long long last_block_content_line_ = -1;
};

YamlDocument::~YamlDocument() {
  // A short text lives inside the string object itself, which the allocator never sees.
  ::explicit_bzero(text_.data(), text_.size());
}

bool YamlDocument::IsMergeKey(const YamlNode& k) const {
  if (k.kind != NodeKind::kScalar) return false;
  if (k.tag != 0 && Tag(k) == kMergeTag) return true;
  // libyaml marks a scalar under the non-specific tag as implicit, as it does a plain one.
  return (k.tag == 0 ? k.plain : Tag(k) == "!") && Value(k) == "<<";
}

std::optional<std::size_t> YamlDocument::LastMergeKey(const YamlNode& n) const {
  const std::span<const std::uint32_t> entries = Children(n);
  for (std::size_t i = entries.size() / 2; i > 0; --i) {
    if (IsMergeKey(nodes_[entries[2 * i - 2]])) return 2 * i - 2;
  }
  return std::nullopt;
}

absl::StatusOr<std::vector<NodeRef>> YamlDocument::MergeSources(const NodeRef& value) const {
  const YamlNode& n = nodes_[value.node];
  const bool in_alias = value.alias || value.in_alias;
  if (n.kind == NodeKind::kMapping) return std::vector<NodeRef>{value};
  if (n.kind == NodeKind::kSequence) {
    const std::span<const std::uint32_t> entries = Children(n);
    std::vector<NodeRef> sources;
    sources.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (nodes_[entries[i]].kind != NodeKind::kMapping) {
        sources.clear();
        break;
      }
      sources.push_back({entries[i], IsAliasEntry(n, i), in_alias});
    }
    if (!sources.empty() || entries.empty()) return sources;
  }
  return absl::InvalidArgumentError(fmt::format(
      "yaml: line {}: map merge requires map or sequence of maps as the value", n.line + 1));
}

absl::StatusOr<MergedValues> YamlDocument::LookupMerged(const std::vector<NodeRef>& sources,
                                                        std::string_view key) const {
  MergedValues found;
  std::unordered_set<std::uint32_t> visited;
  std::vector<NodeRef> stack(sources.rbegin(), sources.rend());
  while (!stack.empty()) {
    const NodeRef m = stack.back();
    stack.pop_back();
    if (!visited.insert(m.node).second) continue;
    const bool in_alias = m.alias || m.in_alias;
    ++found.steps;
    if (in_alias) ++found.alias_steps;
    std::optional<NodeRef> merge;
    const YamlNode& mapping = nodes_[m.node];
    const std::span<const std::uint32_t> entries = Children(mapping);
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const YamlNode& k = nodes_[entries[i]];
      if (IsMergeKey(k)) {
        merge = NodeRef{entries[i + 1], IsAliasEntry(mapping, i + 1), in_alias};
        continue;
      }
      ++found.steps;
      if (in_alias) ++found.alias_steps;
      if (k.kind == NodeKind::kScalar && Value(k) == key) {
        found.values.push_back({entries[i + 1], IsAliasEntry(mapping, i + 1), in_alias});
      }
    }
    if (!found.values.empty()) return found;
    if (merge) {
      absl::StatusOr<std::vector<NodeRef>> more = MergeSources(*merge);
      if (!more.ok()) return more.status();
      stack.insert(stack.end(), more->rbegin(), more->rend());
    }
  }
  return found;
}

absl::Status ParseYamlDocument(std::string_view content, YamlDocument& doc) {
  if (content.size() > kMaxYamlInput) {
    return absl::InvalidArgumentError(SyntaxError(0, "input too large"));
  }
  Parser parser(content);
  if (!parser.ok()) return absl::InvalidArgumentError(SyntaxError(0, "out of memory"));
  DocumentBuilder builder(doc);
  while (true) {
    Event event;
    if (yaml_parser_parse(&parser.get(), event.get()) == 0) {
      return absl::InvalidArgumentError(ParserError(parser.get(), content));
    }
    switch ((*event).type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return absl::OkStatus();
      default:
        if (absl::Status s = builder.Add(*event); !s.ok()) return s;
    }
  }
}

}  // namespace kms::configs
