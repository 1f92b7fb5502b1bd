// The endpoint's reply bodies as the framework's JsonWriter writes them, compact and indented.
#include "internal/app/http/reply_bodies.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/version/version.h"

namespace kms::app::endpoint {
namespace {

// Encodes one ServiceInfo built from "1.2.3" in both modes and compares the full text. The
// indented form has two spaces per level and no trailing line feed, because Context::JSON adds
// that line feed, not the encoder.
TEST(JsonWriterTest, CompactAndIndented) {
  const version::ServiceInfo info = version::NewServiceInfo("1.2.3");
  struct Case {
    bool pretty;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, R"({"stand":"prod","version":{"Major":1,"Minor":2,"Patch":3},"rawVersion":"1.2.3"})"},
      {true,
       "{\n"
       "  \"stand\": \"prod\",\n"
       "  \"version\": {\n"
       "    \"Major\": 1,\n"
       "    \"Minor\": 2,\n"
       "    \"Patch\": 3\n"
       "  },\n"
       "  \"rawVersion\": \"1.2.3\"\n"
       "}"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the mode being checked.
    SCOPED_TRACE(c.pretty);
    std::string out;
    JsonWriter w(out, c.pretty);
    MarshalJson(w, info);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace kms::app::endpoint
