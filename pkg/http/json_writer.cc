/*
 * Serializes JSON into a caller-owned string. JsonWriter keeps one flag per open object that
 * records whether a member was written. The flag decides whether a comma is needed and whether the
 * closing brace goes on its own indented line.
 */
#include "pkg/http/json_writer.h"

#include <iterator>

#include "fmt/format.h"
#include "pkg/text/json_string.h"

namespace kms::http {

void AppendJsonString(std::string& out, std::string_view s, bool html_safe) {
  out.push_back('"');
  text::AppendJsonEscaped(out, s,
                          text::JsonEscapeOptions{.html_safe = html_safe,
                                                  .short_backspace_formfeed = true,
                                                  .escape_line_separators = true});
  out.push_back('"');
}

void JsonWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::BeginObject() {
  out_.push_back('{');
  has_members_.push_back(false);
}

void JsonWriter::EndObject() {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  // After the pop, the stack size is the depth of the enclosing object, so the brace lines up with
  // its opening line; an empty object stays "{}" with no line break.
  if (pretty_ && had_members) NewLine(has_members_.size());
  out_.push_back('}');
}

void JsonWriter::Key(std::string_view key) {
  // A comma goes only before the second and later members of the same object.
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (pretty_) NewLine(has_members_.size());
  AppendJsonString(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void JsonWriter::String(std::string_view value) { AppendJsonString(out_, value); }

void JsonWriter::Int(int64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }

void MarshalJson(JsonWriter& w, std::string_view s) { w.String(s); }

}  // namespace kms::http
