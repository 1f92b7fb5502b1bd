// Reading the configuration file's YAML into a Config. The rules: only the first document
// counts; its top level must be a mapping; keys match exactly and unknown keys are ignored; a
// later duplicate key wins; a null value zeroes its field, section or TLS sub-section; text
// fields take a scalar as written; truth fields take the YAML 1.1 truth words; integers must
// fit their field (floats are cut toward zero); `reRegisterTime` takes duration notation or an
// integer count of nanoseconds; anchors, aliases and merge keys are honoured.
//
// A syntax error stops at once ("yaml: line N: <problem>"); type mismatches are collected and
// reported together ("yaml: unmarshal errors:\n  line N: cannot unmarshal ..."). Nesting
// deeper than kMaxYAMLDepth and flow collections beyond kMaxHeldTokens are refused before the
// parser gets to them, and aliases are never expanded into copies, so hostile input costs
// time and memory linear in its size, with a small factor.
// Stateless; safe from any thread.
#ifndef KMS_CONFIGS_YAML_READER_H_
#define KMS_CONFIGS_YAML_READER_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "configs/config.h"

namespace kms::configs {

// Deepest nesting of sequences and mappings accepted in a configuration file.
inline constexpr int kMaxYAMLDepth = 256;

// Most tokens accepted inside one flow collection that could be a mapping key, i.e. one that
// is nested in another flow collection or opens a line (a JSON-style file as a whole). The
// parser holds all of them in memory at once.
inline constexpr std::size_t kMaxHeldTokens = 100'000;

// Reads `content` as YAML over `out`: each field or section whose key is present is replaced
// (a section as a whole), the others keep their value. An empty document, one holding only
// comments, or one whose only node is an explicit null changes nothing. On failure `out` is left
// unchanged and the error text never contains the value of a text field.
absl::Status UnmarshalConfig(std::string_view content, Config& out);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_YAML_READER_H_
