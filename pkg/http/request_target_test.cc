/*
 * Table-driven tests for target splitting, routing-path choice and query lookup. SCOPED_TRACE
 * names each row so that a failure points at it, and every expectation goes only through the
 * public functions.
 */
#include "pkg/http/request_target.h"

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/http/query.h"

namespace kms::http {
namespace {

TEST(SplitTargetTest, Forms) {
  struct Case {
    std::string name;
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  // The '#' row shows that no fragment is cut off: the split happens only at the first '?'. The
  // absolute-form rows expect only what follows the authority, so the host and the port are
  // dropped together.
  const std::vector<Case> cases = {
      {"origin", "/ping?service_node_id=x", true, "/ping", "service_node_id=x"},
      {"no query", "/service-info", true, "/service-info", ""},
      {"empty query", "/ping?", true, "/ping", ""},
      {"second question mark stays in query", "/a?b?c", true, "/a", "b?c"},
      {"hash is not a fragment", "/a#b?c", true, "/a#b", "c"},
      {"absolute", "http://example.com:80/ping?x=1", true, "/ping", "x=1"},
      {"absolute without path", "http://example.com", true, "", ""},
      {"absolute query without path", "http://example.com?x", true, "", "x"},
      {"asterisk", "*", true, "*", ""},
      {"opaque", "mailto:x?y", true, "", "y"},
      {"relative", "ping", false, "", ""},
      {"empty", "", false, "", ""},
      {"bad scheme", "1http://x/", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Target> t = SplitTarget(c.target);
    // ASSERT_EQ ends the whole test on a mismatch, so t is never dereferenced when empty. Rejected
    // rows then skip the field checks, so their path and query columns go unused.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->raw_query, c.query);
  }
}

TEST(RoutingPathTest, RawWhenEscapesMatter) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> want;
  };
  // Each row follows RoutingPath's rule. Escaped letters, an escaped '/' and lower-case hex keep
  // the raw path, because escaping the decoded text does not give them back. "/a%20b" escapes back
  // exactly, so it decodes, and "/a%zz" fails.
  const std::vector<Case> cases = {
      {"plain", "/ping", "/ping"},
      {"escaped letter stays raw", "/p%69ng", "/p%69ng"},
      {"escaped slash stays raw", "/a%2Fb", "/a%2Fb"},
      {"lower-case escape stays raw", "/a%2fb", "/a%2fb"},
      {"canonical escape decodes", "/a%20b", "/a b"},
      {"unicode canonical decodes", "/%D0%BA", "/\xd0\xba"},
      {"reserved kept", "/a:b@c;d=e", "/a:b@c;d=e"},
      {"bang raw equals decoded", "/a!b", "/a!b"},
      {"bad escape", "/a%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoutingPath(c.raw), c.want);
  }
}

TEST(QueryTest, FirstValueWins) {
  struct Case {
    std::string name;
    std::string raw;
    std::string key;
    std::optional<std::string> want;
  };
  // The rows cover duplicate keys (the first wins) and keys without a value. They also check that
  // '+' turns into a space while "%2B" stays '+', and that a pair joined by ';' or holding a bad
  // escape is dropped whole. An empty key matches "=v".
  const std::vector<Case> cases = {
      {"single", "a=1", "a", "1"},
      {"absent", "a=1", "b", std::nullopt},
      {"duplicate", "a=1&a=2", "a", "1"},
      {"no value", "pretty", "pretty", ""},
      {"empty value", "pretty=", "pretty", ""},
      {"decoded value", "a=x%2By+z", "a", "x+y z"},
      {"decoded key", "serv%69ce=1", "service", "1"},
      {"semicolon pair dropped", "a=1;b=2&a=3", "a", "3"},
      {"bad escape pair dropped", "a=%zz&a=ok", "a", "ok"},
      {"empty pairs skipped", "&&a=1&", "a", "1"},
      {"equals in value", "a=b=c", "a", "b=c"},
      {"empty key", "=v", "", "v"},
      {"case-sensitive key", "A=1", "a", std::nullopt},
      {"empty query", "", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Query q(c.raw);
    const std::optional<std::string_view> got = q.First(c.key);
    // The view is copied into an owned string so that both optionals compare by value.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want);
    // Has must agree with First on every row, including the empty-value rows where First yields
    // "".
    EXPECT_EQ(q.Has(c.key), c.want.has_value());
  }
}

}  // namespace
}  // namespace kms::http
