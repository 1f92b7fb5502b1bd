#include "internal/app/http/json.h"

#include "fmt/format.h"

namespace kms::app::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start
// one. Overlong forms, surrogates and code points past U+10FFFF are invalid.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k, unsigned char lo, unsigned char hi) {
    // The bounds check comes before the byte read, so a sequence cut off by the end of s gives 0
    // instead of reading past it.
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  const unsigned char c = b(0);
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2; for
  // example, C3 A9 gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  // After E0, a second byte below A0 would encode a code point that fits in two bytes.
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  // ED followed by A0..BF would encode the surrogates U+D800..U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) {
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  // F4 followed by 90 or more, and any lead byte from F5 up, would go past U+10FFFF.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool html_safe) {
  out.push_back('"');
  // Unescaped bytes are copied in runs from start to i, so plain text costs one append per run.
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool escape =
          c < 0x20 || c == '"' || c == '\\' || (html_safe && (c == '<' || c == '>' || c == '&'));
      if (!escape) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript; never pass them raw.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Copies the final run that no escape flushed.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void JSONWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JSONWriter::BeginObject() {
  out_.push_back('{');
  has_members_.push_back(false);
}

void JSONWriter::EndObject() {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  // After the pop, the stack size is the enclosing depth, so the brace lines up with its key; an
  // empty object stays "{}".
  if (pretty_ && had_members) NewLine(has_members_.size());
  out_.push_back('}');
}

void JSONWriter::Key(std::string_view key) {
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  // The stack size equals the nesting depth, so a key in the top object gets two spaces of indent.
  if (pretty_) NewLine(has_members_.size());
  AppendJSONString(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void JSONWriter::String(std::string_view value) { AppendJSONString(out_, value); }

void JSONWriter::Int(int64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

void MarshalJSON(JSONWriter& w, std::string_view s) { w.String(s); }

void MarshalJSON(JSONWriter& w, const version::ServiceInfo& info) {
  w.BeginObject();
  w.Key("stand");
  w.String(info.Stand.str());
  w.Key("version");
  w.BeginObject();
  w.Key("Major");
  w.Int(info.Version.Major);
  w.Key("Minor");
  w.Int(info.Version.Minor);
  w.Key("Patch");
  w.Int(info.Version.Patch);
  w.EndObject();
  w.Key("rawVersion");
  w.String(info.RawVersion);
  w.EndObject();
}

}  // namespace kms::app::http
