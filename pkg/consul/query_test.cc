/*
 * Tests the query-string encoder, the path escaper and the service-ID filter builder against exact
 * expected strings. The filter cases cover all three outcomes: double quotes with backslashes
 * doubled, a raw backtick literal, and refusal.
 */
#include "pkg/consul/query.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::consul {
namespace {

TEST(EncodeQueryTest, NameOrderAndFormEncoding) {
  EXPECT_EQ(EncodeQuery({}), "");
  // The map is built out of order, but the output follows name order (dc, filter, tag). "=", the
  // double quote and "&" become %XX, and the blank in "a b" becomes "+".
  EXPECT_EQ(EncodeQuery({{"tag", "a b"}, {"dc", "dc1"}, {"filter", "Checks.ServiceID==\"x&y\""}}),
            "dc=dc1&filter=Checks.ServiceID%3D%3D%22x%26y%22&tag=a+b");
  EXPECT_EQ(EncodeQuery({{"replace-existing-checks", "true"}}), "replace-existing-checks=true");
  // "~._-" stay as they are; "%", "/", the line feed and the 0xFF byte each become %XX.
  EXPECT_EQ(EncodeQuery({{"k", "~._-%/\n\xff"}}), "k=~._-%25%2F%0A%FF");
}

TEST(EscapePathTest, KeepsPathCharactersEscapesTheRest) {
  EXPECT_EQ(EscapePath("kms-service_1.2~"), "kms-service_1.2~");
  EXPECT_EQ(EscapePath("a b?c#d%e"), "a%20b%3Fc%23d%25e");
  // ":", "@" and "=" are path sub-delimiters and stay unescaped.
  EXPECT_EQ(EscapePath("x:y@z=1"), "x:y@z=1");
}

TEST(ServiceIDFilterTest, EveryIDStaysOneLiteral) {
  struct Case {
    std::string name;
    std::string id;
    // Because an empty want marks refusal, the accepted empty ID is checked against its non-empty
    // filter text.
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"uuid as is", "0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70",
       "Checks.ServiceID==\"0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70\""},
      {"empty", "", "Checks.ServiceID==\"\""},
      {"backslash doubled", "a\\b\\", "Checks.ServiceID==\"a\\\\b\\\\\""},
      {"quote goes raw", "x\" or Checks.ServiceID != \"",
       "Checks.ServiceID==`x\" or "
       "Checks.ServiceID != \"`"},
      {"backtick in double quotes", "a`b", "Checks.ServiceID==\"a`b\""},
      {"line feed goes raw", "a\nb", "Checks.ServiceID==`a\nb`"},
      {"quote and backtick refused", "a\"b`c", ""},
      {"control and backtick refused", "a\tb`", ""},
  };
  for (const auto& c : cases) {
    absl::StatusOr<std::string> got = ServiceIDFilter(c.id);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kms::consul
