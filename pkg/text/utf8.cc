/*
 * Implements UTF-8 checks around Utf8SequenceLength, which judges one sequence from its lead byte
 * and the allowed range of the byte after it. IsValidUtf8, FirstChars and CharCount walk the text
 * with it; the last two treat an invalid byte as a one-byte character. CutUtf8 uses it only to see
 * whether a cut would split a sequence.
 */
#include "pkg/text/utf8.h"

namespace kms::text {

size_t Utf8SequenceLength(std::string_view s, size_t pos) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // The narrowed second-byte range rejects the forbidden forms: for F4 90 80 80, hi is 0x8F, so
    // 0x90 gives 0.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any byte past pos is read, so a truncated sequence gives 0 instead of a read
  // past the end.
  if (s.size() - pos < need) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < need; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return need;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case; skip them without the table of ranges.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view FirstChars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    const std::size_t len = Utf8SequenceLength(text, i);
    // An invalid byte advances by one, so the loop always makes progress.
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

std::size_t CharCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t len = Utf8SequenceLength(text, i);
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string_view CutUtf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A sequence is at most four bytes long: its first byte lies at most three before the cut.
  for (std::size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const std::size_t start = max_bytes - back;
    // A continuation byte cannot start a character, so the search steps further back.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;
    // The first lead byte decides: if its sequence is longer than the bytes kept after it, the cut
    // moves back to it; a sequence that fits, or an invalid one, leaves the cut at max_bytes.
    if (Utf8SequenceLength(text, start) > back) return text.substr(0, start);
    break;
  }
  return text.substr(0, max_bytes);
}

}  // namespace kms::text
