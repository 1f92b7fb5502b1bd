// Reading the configuration file's YAML into a Config. The rules: only the first document
// counts; its top level must be a mapping; keys match exactly and unknown keys are ignored; a
// key that is a sequence or a mapping, in the record or any section (merged mappings
// included), is a mismatch; a later duplicate key wins; a null value zeroes its field, section
// or TLS sub-section; text fields take a scalar as written; truth fields take the YAML 1.1
// truth words; integers must fit their field (floats are cut toward zero); `reRegisterTime`
// takes duration notation or an integer count of nanoseconds; a scalar under a local tag, the
// non-specific ! included, suits only text and durations; anchors, aliases and merge keys are
// honoured.
//
// The whole first document is parsed (yaml_document.h) before any field is decoded, so a
// syntax error anywhere in it ("yaml: line N: <problem>") wins over type mismatches; those are
// collected and reported together ("yaml: unmarshal errors:\n  line N: cannot unmarshal ..."),
// each faulty node once. A document whose aliases make decoding grow out of proportion to the
// file fails at once with "yaml: document contains excessive aliasing" (alias_limit.h).
// The decoder walks the schema (config_schema.h) for the keys, the members they fill and the
// rules of each member's type; it names no key itself. Stateless; safe from any thread.
#ifndef KMS_CONFIGS_YAML_READER_H_
#define KMS_CONFIGS_YAML_READER_H_

#include <string_view>

#include "absl/status/status.h"
#include "configs/config.h"
#include "configs/yaml_document.h"

namespace kms::configs {

// Reads `content` as YAML over `out`: each field or section whose key is present is replaced
// (a section as a whole), the others keep their value. An empty document, one holding only
// comments, or one whose only node is an explicit null changes nothing. On failure `out` is left
// unchanged and the error text never contains the value of a text field.
absl::Status UnmarshalConfig(std::string_view content, Config& out);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_YAML_READER_H_
