/*
 * Tests the version parsing and comparison as tables. Each TEST fills a vector of named cases,
 * loops over them under SCOPED_TRACE so that a failure names its case, and checks each result with
 * EXPECT. The NewServiceInfo table covers the whole path from raw text to stand and Version. The
 * other tests check the single steps (ParseVersion, CheckVersionParts, Stand classification, the
 * Version comparisons) and the two ServiceInfo methods on their own. No test shares state with
 * another.
 */
#include "pkg/version/version.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::version {
namespace {

// One row of the NewServiceInfo table. An omitted `version` ({}) is the all-zero empty version;
// development-like stands expect it even when their text holds numbers, as "1-2-3-dev" does.
struct InfoCase {
  std::string name;
  std::string raw;
  std::string stand;
  Version version;
};

// Every notation the service meets in deployments, and the ways a text fails to be one.
TEST(NewServiceInfoTest, ReadsVersionTexts) {
  const std::vector<InfoCase> cases = {
      {"dotted", "1.2.3", "prod", {1, 2, 3}},
      {"dotted with v", "v1.2.3", "prod", {1, 2, 3}},
      {"dotted, fourth part ignored", "1.2.3.4", "prod", {1, 2, 3}},
      {"dotted, non-number fourth part ignored", "1.2.3.x", "prod", {1, 2, 3}},
      {"dashed prod", "2024-05-06-prod", "prod", {2024, 5, 6}},
      {"dashed prod2 with v", "v3-1-0-prod2", "prod2", {3, 1, 0}},
      {"dashed production", "1-0-0-production", "production", {1, 0, 0}},
      {"dev suffix", "1.2.3-dev", "dev", {}},
      {"qa prefix", "feature-qa7", "qa7", {}},
      {"stage", "1-2-3-stage", "stage", {}},
      {"test alone", "test", "test", {}},
      {"dotted then prod", "1.2.3-prod", "unknown", {}},
      {"two dashed parts", "1-2-prod", "unknown", {}},
      {"all zero", "0.0.0", "unknown", {}},
      {"all zero dashed", "0-0-0-prod", "unknown", {}},
      {"two parts", "1.2", "unknown", {}},
      {"testing is not test", "5-testing", "unknown", {}},
      {"empty", "", "unknown", {}},
      {"capital V", "V1.2.3", "unknown", {}},
      {"empty middle part", "1..3", "unknown", {}},
      {"negative minor", "1.-2.3", "prod", {1, -2, 3}},
      {"plus sign", "+1.2.3", "prod", {1, 2, 3}},
      {"trailing line feed", "1.2.3\n", "unknown", {}},
      {"trailing blank", "1.2.3 ", "unknown", {}},
      {"leading blank", " 1.2.3", "unknown", {}},
      {"x-testing", "x-testing", "unknown", {}},
      {"devel", "x-devel", "devel", {}},
      {"qa", "x-qa", "qa", {}},
      {"Dev is case-sensitive", "x-Dev", "unknown", {}},
      {"PROD is case-sensitive", "1-2-3-PROD", "unknown", {}},
      {"stage must match whole", "x-staged", "unknown", {}},
      {"dev alone", "dev", "dev", {}},
      {"prod alone", "prod", "unknown", {}},
      {"trailing dash", "1-2-3-", "unknown", {}},
      {"only v", "v", "unknown", {}},
      {"double v", "vv1.2.3", "unknown", {}},
      {"hex part", "0x1.2.3", "unknown", {}},
      {"digit separator", "1_000.2.3", "unknown", {}},
      {"sign alone", "+.2.3", "unknown", {}},
      {"double sign", "--1.2.3", "unknown", {}},
      {"leading zeros", "01.02.03", "prod", {1, 2, 3}},
      {"int64 max", "9223372036854775807.0.0", "prod", {std::numeric_limits<int64_t>::max(), 0, 0}},
      {"int64 min",
       "-9223372036854775808.0.0",
       "prod",
       {std::numeric_limits<int64_t>::min(), 0, 0}},
      {"past int64 max", "9223372036854775808.0.1", "unknown", {}},
      {"far past int64", "99999999999999999999.1.1", "unknown", {}},
      {"negative zero", "-0.-0.1", "prod", {0, 0, 1}},
      {"dotted wins over stand", "1.2.3.4-dev", "prod", {1, 2, 3}},
      {"dashed with v and dots", "v1-2-3.4-prod", "unknown", {}},
      {"prod with broken numbers", "1-x-3-prod", "unknown", {}},
      {"dashed dev keeps no numbers", "1-2-3-dev", "dev", {}},
      {"multibyte text", "версия-dev", "dev", {}},
  };
  // raw_version must come back unchanged even when the stand is "unknown", which is why the loop
  // checks it for every row.
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceInfo info = NewServiceInfo(c.raw);
    EXPECT_EQ(info.stand.str(), c.stand);
    // Streaming String() shows the parsed numbers when they differ from the row.
    EXPECT_EQ(info.version, c.version) << info.version.String();
    EXPECT_EQ(info.raw_version, c.raw);
  }
}

TEST(ParseVersionTest, SeparatorsAndPrefix) {
  struct Case {
    std::string name;
    std::string raw;
    std::string sep;
    Version want;
  };
  // "1..2.3" splits into "1", "", "2", "3"; the empty second part is no number, so the result is
  // the empty version rather than {1, 2, 3}.
  const std::vector<Case> cases = {
      {"dot", "1.2.3", ".", {1, 2, 3}},
      {"dash", "1-2-3", "-", {1, 2, 3}},
      {"dash text with dot separator", "1-2-3", ".", {}},
      {"v dropped once", "v4.5.6", ".", {4, 5, 6}},
      {"extra parts ignored", "4-5-6-7-8", "-", {4, 5, 6}},
      {"multi-character separator", "1::2::3", "::", {1, 2, 3}},
      {"empty parts kept", "1..2.3", ".", {}},
      {"fewer than three", "1", ".", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseVersion(c.raw, c.sep), c.want);
  }
  // The two wrappers only fix the separator; the cloud one ignores the fourth part "prod".
  EXPECT_EQ(ParseHybridVersion("7.8.9"), (Version{7, 8, 9}));
  EXPECT_EQ(ParseCloudVersion("7-8-9-prod"), (Version{7, 8, 9}));
}

TEST(CheckVersionPartsTest, FirstBadPartIsReported) {
  struct Case {
    std::string name;
    std::string a, b, c;
    bool ok;
    std::string error;  // part of the error text
  };
  // "range": 18446744073709551616 is 2^64, past int64, so the message reports range. "syntax after
  // overflow": a part that both overflows and holds a non-digit reports invalid syntax. Messages
  // quote the bad part, e.g. "\"x\"".
  const std::vector<Case> cases = {
      {"all numbers", "1", "2", "3", true, ""},
      {"second bad", "1", "x", "y", false, "\"x\": invalid syntax"},
      {"first empty", "", "2", "3", false, "\"\": invalid syntax"},
      {"range", "1", "2", "18446744073709551616", false, "value out of range"},
      {"syntax after overflow", "99999999999999999999x", "2", "3", false, "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<Version> v = CheckVersionParts(c.a, c.b, c.c);
    // ASSERT stops the row before *v could be read from an error status.
    ASSERT_EQ(v.ok(), c.ok) << v.status();
    if (c.ok) {
      // Every passing row uses "1", "2", "3", so one expected Version serves them all.
      EXPECT_EQ(*v, (Version{1, 2, 3}));
    } else {
      EXPECT_NE(std::string(v.status().message()).find(c.error), std::string::npos) << v.status();
    }
  }
}

TEST(StandTest, Classification) {
  struct Case {
    std::string stand;
    bool dev;
    bool prod;
  };
  // "devel" and "qa7" pass through the prefix rule, while "testing" and "stages" fail because
  // "test" and "stage" must match whole. "Prod" and "DEV" fail because matching is case-sensitive.
  const std::vector<Case> cases = {
      {"dev", true, false},      {"devel", true, false},   {"qa", true, false},
      {"qa7", true, false},      {"test", true, false},    {"stage", true, false},
      {"testing", false, false}, {"stages", false, false}, {"prod", false, true},
      {"prod2", false, true},    {"Prod", false, false},   {"unknown", false, false},
      {"", false, false},        {"DEV", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stand);
    EXPECT_EQ(Stand(c.stand).IsDev(), c.dev);
    EXPECT_EQ(Stand(c.stand).IsProd(), c.prod);
  }
}

TEST(VersionTest, StringAndEmptiness) {
  EXPECT_EQ((Version{1, 2, 3}).String(), "1.2.3");
  // A negative part keeps its minus sign after the dot.
  EXPECT_EQ((Version{1, -2, 3}).String(), "1.-2.3");
  EXPECT_EQ(Version{}.String(), "0.0.0");
  EXPECT_TRUE(Version{}.IsEmpty());
  EXPECT_FALSE((Version{0, 0, 1}).IsEmpty());
  EXPECT_EQ((Version{4, 5, 6}).IntArray(), (std::vector<int64_t>{4, 5, 6}));
}

TEST(VersionTest, LessThanIsLexicographic) {
  struct Case {
    std::string name;
    Version a, b;
    bool want;
  };
  // "negative minor": the majors are equal, then -2 < 0 decides, so patch 3 never counts.
  const std::vector<Case> cases = {
      {"patch smaller", {1, 2, 3}, {1, 2, 4}, true},
      {"equal", {1, 2, 3}, {1, 2, 3}, false},
      {"minor larger wins over patch", {1, 2, 3}, {1, 1, 9}, false},
      {"major decides", {1, 9, 9}, {2, 0, 0}, true},
      {"major larger", {3, 0, 0}, {2, 9, 9}, false},
      {"negative minor", {1, -2, 3}, {1, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.LessThan(c.b), c.want);
  }
}

TEST(VersionTest, ListComparison) {
  struct Case {
    std::string name;
    std::vector<int64_t> a, b;
    bool want;
  };
  // Length alone never decides: {1, 2} against {1, 2, 3} agrees on the common prefix and gives
  // false. An empty list on either side also gives false.
  const std::vector<Case> cases = {
      {"both empty", {}, {}, false},
      {"first empty", {}, {1}, false},
      {"second empty", {1}, {}, false},
      {"shorter equal prefix", {1, 2}, {1, 2, 3}, false},
      {"differs in last", {1, 2, 3}, {1, 2, 4}, true},
      {"differs first", {0, 9}, {1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsVersionLessThanAnother(c.a, c.b), c.want);
  }
}

TEST(ServiceInfoTest, VersionLessThanByStand) {
  struct Case {
    std::string name;
    std::string raw;
    Version other;
    bool want;
  };
  // The stand decides before the numbers. For "1.2.3-dev" the stand is dev, so the result is false
  // even against {99, 0, 0}. "garbage" has stand unknown, so the result is true even against the
  // empty version.
  const std::vector<Case> cases = {
      {"prod older", "1.2.3", {1, 2, 4}, true},
      {"prod same", "1.2.3", {1, 2, 3}, false},
      {"prod newer", "1.2.3", {1, 1, 9}, false},
      {"prod2 dashed older", "1-2-3-prod2", {2, 0, 0}, true},
      {"dev never older", "1.2.3-dev", {99, 0, 0}, false},
      {"dev never older than empty", "x-dev", {}, false},
      {"unknown always older", "garbage", {0, 0, 0}, true},
      {"unknown older than anything", "", {1, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewServiceInfo(c.raw).VersionLessThan(c.other), c.want);
  }
}

TEST(ServiceInfoTest, IsVersionChangedComparesText) {
  struct Case {
    std::string name;
    std::string raw;
    std::string next;
    bool want;
  };
  // The comparison is on text, not on parsed numbers: "v1.2.3" parses like "1.2.3" but counts as
  // changed, and so does a trailing line feed.
  const std::vector<Case> cases = {
      {"same text", "1.2.3", "1.2.3", false},
      {"same numbers, other text", "1.2.3", "v1.2.3", true},
      {"other version", "1.2.3", "1.2.4", true},
      {"trailing line feed", "1.2.3", "1.2.3\n", true},
      {"both empty", "", "", false},
      {"to empty", "1.2.3", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewServiceInfo(c.raw).IsVersionChanged(c.next), c.want);
  }
}

}  // namespace
}  // namespace kms::version
