#include "pkg/tls/pem_framing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace kms::tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kNpos = std::string_view::npos;
// Base64 characters per line written.
constexpr std::size_t kLineWidth = 64;

bool IsBlank(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

// The base64 alphabet with its padding character, which the framing takes anywhere: decoding
// is left to OpenSSL's reader.
bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The first occurrence of `needle` at or after a position, for positions asked in rising order:
// each stretch of the text is searched once.
class ForwardFind {
 public:
  ForwardFind(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  std::size_t From(std::size_t pos) {
    if (!searched_ || (found_ != kNpos && found_ < pos)) {
      found_ = text_.find(needle_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  bool searched_ = false;
  std::size_t found_ = kNpos;
};

// The type a marker names from `type_start` on: the text up to the next five dashes, which must
// be on the same line. Searching for the dashes first keeps a long line from being read once per
// marker on it.
std::optional<std::string_view> MarkerType(std::string_view pem, std::size_t type_start) {
  const std::size_t dashes = pem.find(kDashes, type_start);
  if (dashes == kNpos) return std::nullopt;
  const std::string_view type = pem.substr(type_start, dashes - type_start);
  if (type.find('\n') != kNpos) return std::nullopt;
  return type;
}

// Where each "-----END <type>-----" of `pem` starts, by type, in rising order. A type holds no
// line break, no run of five dashes and ends in no dash, so the type an END marker closes is
// MarkerType's.
absl::flat_hash_map<std::string_view, std::vector<std::size_t>> EndMarkers(std::string_view pem) {
  absl::flat_hash_map<std::string_view, std::vector<std::size_t>> ends;
  for (std::size_t at = pem.find(kEnd); at != kNpos; at = pem.find(kEnd, at + 1)) {
    if (const std::optional<std::string_view> type = MarkerType(pem, at + kEnd.size())) {
      ends[*type].push_back(at);
    }
  }
  return ends;
}

void Append(secret::SecretBytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

secret::SecretBytes ReframePem(std::string_view pem) {
  secret::SecretBytes out;
  const absl::flat_hash_map<std::string_view, std::vector<std::size_t>> ends = EndMarkers(pem);
  ForwardFind colon(pem, ":");
  ForwardFind blank_line(pem, "\n\n");
  ForwardFind blank_crlf_line(pem, "\r\n\r\n");
  // What follows a body's data start, looked at once however many candidates share the start:
  // its run of base64 and blanks, then the dashes and blanks after that run. Runs from different
  // starts do not overlap, so the text is read about once in all.
  struct Run {
    std::size_t end = 0;          // the first character that is neither base64 nor blank
    std::size_t digits = 0;       // base64 characters in the run
    std::size_t tail_end = 0;     // the first character after it that is neither a dash nor blank
    std::size_t tail_dashes = 0;  // dashes between the two
  };
  absl::flat_hash_map<std::size_t, Run> runs;
  secret::SecretBytes digits;
  secret::SecretBytes der;

  for (std::size_t pos = pem.find(kBegin); pos != kNpos; pos = pem.find(kBegin, pos)) {
    const std::size_t type_start = pos + kBegin.size();
    // Unless a block is found, the search goes on just after this BEGIN.
    pos = type_start;
    const std::optional<std::string_view> found_type = MarkerType(pem, type_start);
    if (!found_type) continue;
    const std::string_view type = *found_type;
    const std::size_t body_start = type_start + type.size() + kDashes.size();
    const auto type_ends = ends.find(type);
    if (type_ends == ends.end()) continue;
    const auto end_it =
        std::lower_bound(type_ends->second.begin(), type_ends->second.end(), body_start);
    if (end_it == type_ends->second.end()) continue;
    const std::size_t end = *end_it;

    // Header lines, when the body names a field, end at the first blank line; they are dropped.
    std::size_t data_start = body_start;
    if (colon.From(body_start) < end) {
      data_start = blank_line.From(body_start);
      if (data_start >= end) data_start = blank_crlf_line.From(body_start);
      if (data_start >= end) continue;  // header lines and no data
    }
    const auto [found_run, first_look] = runs.try_emplace(data_start);
    Run& run = found_run->second;
    if (first_look) {
      std::size_t i = data_start;
      for (; i < pem.size() && (IsBlank(pem[i]) || IsBase64(pem[i])); ++i) {
        if (!IsBlank(pem[i])) ++run.digits;
      }
      run.end = i;
      for (; i < pem.size() && (IsBlank(pem[i]) || pem[i] == '-'); ++i) {
        if (pem[i] == '-') ++run.tail_dashes;
      }
      run.tail_end = i;
    }
    // The body is base64, then dashes and blanks up to the END marker, whose own dashes end the
    // tail: base64 characters and dashes each in fours, as the base64 decoder took them (it
    // drops trailing dashes, and reads '=' anywhere as a digit of zero bits).
    if (run.tail_end != end + kDashes.size() || run.digits == 0 || run.digits % 4 != 0 ||
        (run.tail_dashes - kDashes.size()) % 4 != 0) {
      continue;
    }

    // A memory BIO and the base64 coder count in int; a block past that is passed over.
    if (run.digits > static_cast<std::size_t>(INT_MAX)) continue;
    digits.clear();
    for (std::size_t i = data_start; i < run.end; ++i) {
      if (!IsBlank(pem[i])) digits.push_back(pem[i]);
    }
    // Decoded as before, padding dropped only when no dash follows it, and encoded afresh, so
    // OpenSSL's reader gets exactly the bytes the files have always meant.
    der.resize(digits.size() / 4 * 3);
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                        reinterpret_cast<const unsigned char*>(digits.data()),
                                        static_cast<int>(digits.size()));
    if (decoded < 0) continue;
    std::size_t size = static_cast<std::size_t>(decoded);
    if (run.tail_dashes == kDashes.size()) {
      size -= (digits.back() == '=') + (digits[digits.size() - 2] == '=');
    }
    digits.resize(4 * ((size + 2) / 3) + 1);
    digits.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(digits.data()),
        reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(size))));

    Append(out, kBegin);
    Append(out, type);
    Append(out, "-----\n");
    for (std::size_t i = 0; i < digits.size(); i += kLineWidth) {
      Append(out, std::string_view(digits.data() + i, std::min(kLineWidth, digits.size() - i)));
      out.push_back('\n');
    }
    Append(out, kEnd);
    Append(out, type);
    Append(out, "-----\n");
    pos = end + kEnd.size() + type.size() + kDashes.size();
  }
  return out;
}

}  // namespace kms::tls
