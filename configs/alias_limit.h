// When a YAML document expands too much through its aliases. An alias is a second reference to
// an anchored node, so a decoder that visits a node once per reference can be made to work
// far beyond the size of the file: duplicate keys whose values alias mappings with duplicate
// keys decode n^3 times. The decoder counts every node it decodes and, among them, those
// decoded while expanding an alias, and gives up with kExcessiveAliasing once the alias-driven
// share is past what any honest document needs. Small documents may alias freely; the share
// allowed falls as the work grows, so the work stays proportional to the file. Stateless.
#ifndef KMS_CONFIGS_ALIAS_LIMIT_H_
#define KMS_CONFIGS_ALIAS_LIMIT_H_

#include <cstddef>
#include <string_view>

namespace kms::configs {

// The reader's text for a document refused by ExcessiveAliasing.
inline constexpr std::string_view kExcessiveAliasing = "yaml: document contains excessive aliasing";

// The largest share of alias-driven decodes accepted after `decodes` decodes: 99 % up to
// 400,000, falling linearly to 10 % at 4,000,000 and beyond.
constexpr double AllowedAliasRatio(std::size_t decodes) {
  constexpr double kHigh = 0.99, kLow = 0.10;
  constexpr std::size_t kFrom = 400'000, kTo = 4'000'000;
  if (decodes <= kFrom) return kHigh;
  if (decodes >= kTo) return kLow;
  return kHigh -
         (kHigh - kLow) * static_cast<double>(decodes - kFrom) / static_cast<double>(kTo - kFrom);
}

// True when `alias_decodes` of `decodes` decodes is too much: more than 100 of more than 1,000,
// at a share above AllowedAliasRatio.
constexpr bool ExcessiveAliasing(std::size_t decodes, std::size_t alias_decodes) {
  return alias_decodes > 100 && decodes > 1000 &&
         static_cast<double>(alias_decodes) / static_cast<double>(decodes) >
             AllowedAliasRatio(decodes);
}

}  // namespace kms::configs

#endif  // KMS_CONFIGS_ALIAS_LIMIT_H_
