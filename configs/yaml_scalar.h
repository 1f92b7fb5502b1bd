// YAML 1.1 scalar resolution: which type a scalar denotes (null, truth value, integer, float,
// timestamp or text), from its explicit tag or, for a plain scalar without one, from its text;
// and the parsers for the values of those types. Stateless; safe from any thread.
#ifndef KMS_CONFIGS_YAML_SCALAR_H_
#define KMS_CONFIGS_YAML_SCALAR_H_

#include <optional>
#include <string>
#include <string_view>

namespace kms::configs {

enum class ScalarType { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kOther };

// A scalar's resolved type and the tag that names it in messages: the short form (!!int) for
// the YAML types, the tag as written otherwise.
struct ResolvedScalar {
  ScalarType type;
  std::string tag;
};

// Resolves a scalar. `tag` is the scalar's full explicit tag, empty when it has none; `plain`
// says whether it was written unquoted and outside a block scalar. A plain scalar without a tag
// is resolved by its text; any other untagged scalar is text; a tag of the YAML 1.1 repository
// (tag:yaml.org,2002:) names its type. Any other tag, the non-specific "!" included, names none.
ResolvedScalar ResolveScalar(std::string_view value, bool plain, std::string_view tag);

// The YAML 1.1 truth words: y, yes, true, on and n, no, false, off in their three cases (and
// Y, N). Anything else is no truth value.
std::optional<bool> TruthWord(std::string_view s);

// A YAML 1.1 integer: optional sign, then 0b binary, 0x hex, 0o or leading-0 octal, or
// decimal, with optional underscores between digits. Magnitudes beyond 2^65 saturate, so that
// a huge integer is still an integer and then refused as out of range. Base-60 forms (1:30)
// are not integers here.
std::optional<__int128> ParseInt(std::string_view s);

// A YAML 1.1 float: optional sign and digits with a fraction and/or an exponent (1.5, .5, 2.,
// 1e3, 6.02e+23), underscores allowed in the digits; or .inf, -.inf, .nan in their three
// spellings. Too large for a double gives infinity, too small gives zero.
std::optional<double> ParseFloat(std::string_view s);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_YAML_SCALAR_H_
