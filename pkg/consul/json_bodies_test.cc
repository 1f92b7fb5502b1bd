/*
 * Tests the JSON bodies the client sends to the agent and the parsers of the agent's replies.
 * Bodies are compared as exact strings, and parsed records field by field. Parser failures are
 * checked only by a substring of the error message, so these tests depend on each message naming
 * the offending member or the kind of parse failure.
 */
#include "pkg/consul/json_bodies.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/consul/testing/expect_service.h"

namespace kms::consul {
namespace {

using ::testing::HasSubstr;

TEST(RegistrationBodyTest, KeysInOrderEmptyOnesLeftOut) {
  Service s;
  s.id = "id-1";
  s.name = "kms";
  s.port = 9090;
  s.address = "10.0.0.5";
  s.tags = {"version-1.4.2"};
  // Meta is inserted out of key order; the expected body lists deploy_at, organization, version
  // because the std::map sorts its keys and the body keeps that order.
  s.meta = {{"version", "1.4.2"}, {"organization", "org"}, {"deploy_at", "2024-05-01T10:00:00Z"}};
  // node and data_center are filled only to show that registration leaves both out of the body.
  s.node = "never-sent";
  s.data_center = "never-sent";
  HkSettings c;
  c.name = "kms check";
  c.http = "http://10.0.0.5:8080/ping?service_node_id=id-1";
  c.timeout = "1s";
  c.interval = "5s";
  c.deregister_after = "1m";
  c.status = "passing";
  EXPECT_EQ(RegistrationBody(s, c),
            R"({"ID":"id-1","Name":"kms","Tags":["version-1.4.2"],"Port":9090,)"
            R"("Address":"10.0.0.5","Meta":{"deploy_at":"2024-05-01T10:00:00Z",)"
            R"("organization":"org","version":"1.4.2"},"Check":{"Name":"kms check",)"
            R"("Interval":"5s","Timeout":"1s",)"
            R"("HTTP":"http://10.0.0.5:8080/ping?service_node_id=id-1","Status":"passing",)"
            R"("DeregisterCriticalServiceAfter":"1m"},"Checks":null})");

  // With every field empty or zero, only the members that are always present remain: "Check" (here
  // an empty object) and "Checks": null.
  EXPECT_EQ(RegistrationBody(Service{}, HkSettings{}), R"({"Check":{},"Checks":null})");
  HkSettings tcp;
  tcp.tcp = "10.0.0.5:9090";
  // TLSSkipVerify appears only because it is true here; the false default in the other cases is
  // left out.
  tcp.skip_tls_verify = true;
  EXPECT_EQ(RegistrationBody(Service{}, tcp),
            R"({"Check":{"TCP":"10.0.0.5:9090","TLSSkipVerify":true},"Checks":null})");
  Service bad;
  // A lone 0xFF byte is not valid UTF-8; the expected text carries the three bytes of U+FFFD in
  // its place.
  bad.name = "a\xff";
  EXPECT_EQ(RegistrationBody(bad, HkSettings{}),
            "{\"Name\":\"a\xEF\xBF\xBD\",\"Check\":{},\"Checks\":null}");
}

TEST(DeregistrationBodyTest, AllFourKeysAlways) {
  EXPECT_EQ(DeregistrationBody("node-a", "id-1"),
            R"({"Node":"node-a","Datacenter":"","ServiceID":"id-1","CheckID":""})");
}

TEST(ParseRepliesTest, ReadsTheUsedMembers) {
  // The second entry's null tags and meta must read as empty rather than fail, and the unknown
  // "Extra" member of the first must be ignored.
  auto services = ParseCatalogServices(
      R"([{"ServiceID":"a","ServiceName":"kms","Node":"n1","ServiceAddress":"10.0.0.5",)"
      R"("ServicePort":9090,"ServiceTags":["t"],"ServiceMeta":{"k":"v"},"Datacenter":"dc1",)"
      R"("Extra":{"x":1}},{"ServiceID":"b","ServiceTags":null,"ServiceMeta":null}])");
  ASSERT_TRUE(services.ok()) << services.status();
  ASSERT_EQ(services->size(), 2u);
  testing::ExpectService((*services)[0], {.id = "a",
                                          .name = "kms",
                                          .port = 9090,
                                          .address = "10.0.0.5",
                                          .node = "n1",
                                          .tags = {"t"},
                                          .meta = {{"k", "v"}},
                                          .data_center = "dc1"});
  EXPECT_EQ((*services)[1].id, "b");

  // The null "Checks" of the second entry reads as an empty list; an object in that place is an
  // error, as the malformed test shows.
  auto health = ParseHealthEntries(
      R"([{"Checks":[{"CheckID":"serfHealth","Status":"passing"},{"CheckID":"service:a",)"
      R"("Status":"critical"}]},{"Checks":null}])");
  ASSERT_TRUE(health.ok()) << health.status();
  ASSERT_EQ(health->size(), 2u);
  // Index [0][1] is the second check of the first entry, which shows the checks keep the order of
  // the reply.
  EXPECT_EQ((*health)[0][1].check_id, "service:a");
  EXPECT_EQ((*health)[0][1].status, "critical");
  EXPECT_TRUE((*health)[1].empty());

  auto dcs = ParseDatacenters(R"(["dc1","dc2"])");
  ASSERT_TRUE(dcs.ok());
  EXPECT_EQ(*dcs, (std::vector<std::string>{"dc1", "dc2"}));
}

TEST(ParseRepliesTest, MalformedRepliesAreErrors) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Each case pairs a body with a substring its error must contain: a syntax failure, a top-level
  // object where an array is due, and one member of the wrong type per case.
  const std::vector<Case> cases = {
      {"not json", "<html>", "parse error"},
      {"empty", "", "parse error"},
      {"object instead of array", "{}", "cannot unmarshal object"},
      {"port as text", R"([{"ServicePort":"80"}])", "ServicePort"},
      {"tags of numbers", R"([{"ServiceTags":[1]}])", "ServiceTags"},
      {"meta of numbers", R"([{"ServiceMeta":{"a":1}}])", "ServiceMeta"},
      {"id as number", R"([{"ServiceID":5}])", "ServiceID"},
  };
  for (const auto& c : cases) {
    auto got = ParseCatalogServices(c.body);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.want)) << c.name;
  }
  EXPECT_FALSE(ParseHealthEntries(R"([{"Checks":{}}])").ok());
  EXPECT_FALSE(ParseDatacenters(R"([1])").ok());
}

// The agent's own services: what tells an entry it would restore from one of another node.
TEST(ParseRepliesTest, AgentServices) {
  // "a" carries members the parser does not read (Tags, Weights); "keyed-only" has no ID, so its
  // key becomes the ID, and its null Port reads as zero.
  auto held = ParseAgentServices(
      R"({"a":{"ID":"a","Service":"kms","Address":"10.0.0.5","Port":9090,"Tags":["t"],)"
      R"("Weights":{"Passing":1,"Warning":1}},"keyed-only":{"Service":"kms","Port":null}})");
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_EQ(held->size(), 2u);
  Service want;
  want.id = "a";
  want.name = "kms";
  want.port = 9090;
  want.address = "10.0.0.5";
  // ExpectService compares every field, so tags must stay empty for agent services even though the
  // reply held "Tags".
  testing::ExpectService((*held)[0], want);
  EXPECT_EQ((*held)[1].id, "keyed-only");
  EXPECT_EQ((*held)[1].port, 0);

  // The literal null reads as an empty list, unlike the empty body, which is refused below.
  auto none = ParseAgentServices("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Refused in turn: a top-level array, a service that is not an object, a text Port, a numeric ID
  // and an empty body.
  for (const char* bad : {"[]", R"({"a":[]})", R"({"a":{"Port":"80"}})", R"({"a":{"ID":1}})", ""}) {
    EXPECT_FALSE(ParseAgentServices(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kms::consul
