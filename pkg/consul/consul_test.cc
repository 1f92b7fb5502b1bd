// The client against the fake agent on loopback: every request it sends and what it makes of
// the replies.
#include "pkg/consul/consul.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/consul/testing/expect_service.h"
#include "pkg/consul/testing/fake_agent.h"
#include "pkg/tls/testing/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kms::consul {
namespace {

using ::testing::ElementsAre;
using testing::FakeAgent;
using testing::FakeAgentOptions;
using testing::FakeCheck;
using testing::FakeInstance;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::ScriptedReply;

constexpr std::chrono::seconds kGuard{20};  // only against hanging; no case depends on it

// Redirects a file descriptor (1 or 2) into a temporary file while alive.
class Capture {
 public:
  // The constructor flushes every C stream before redirecting, so output buffered before the
  // capture still reaches the old target; it then keeps a duplicate of `fd` in `saved_` and points
  // `fd` at the temporary file, so writes to the descriptor land in the file until destruction.
  explicit Capture(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  // The destructor flushes first so buffered output written during the capture lands in the file,
  // then puts the saved descriptor back on `fd`, closes the duplicate and closes the temporary
  // file, which deletes it.
  ~Capture() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    std::fclose(file_);
  }
  // Returns everything written so far and can be called repeatedly while the capture is still
  // open.
  std::string Text() const {
    // Flushes every stream so text still buffered in standard output or error is in the file
    // before it is read.
    std::fflush(nullptr);
    std::string out;
    char buf[4096];
    // The redirected descriptor shares its file offset with `file_`, so reading from the start
    // moves the writers' offset as well.
    std::rewind(file_);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) out.append(buf, n);
    // Moves the shared offset back to the end, so later writes append after the text already read
    // instead of overwriting it.
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

// The lines of `text` without the plain line logger's date and time.
std::vector<std::string> PlainLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line.substr(std::min<size_t>(20, line.size())));
  return out;
}

// Renders each recorded request as "<method> <path>", without its query, so a whole sequence of
// requests can be compared against one vector of strings.
std::vector<std::string> MethodsAndPaths(const std::vector<RecordedRequest>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.method + " " + r.path);
  return out;
}

logger::Logger TestLogger() {
  // Level -1 lets debug entries through; InstancesWithoutHealthEntryAreLeftOutUnlessOwn looks for
  // such an entry. The result is dereferenced without checking it, so a failed logger construction
  // ends the test.
  absl::StatusOr<logger::Logger> log = logger::NewLogger({.level = -1});
  return *log;
}

// Every variable lookup finds nothing, so only the settings decide the address, token and TLS.
// Warnings go to `warnings` when one is given and are dropped otherwise, which also keeps them off
// the plain line logger.
Surroundings NoEnvironment(std::vector<std::string>* warnings = nullptr) {
  Surroundings s;
  s.env = [](const std::string&) { return std::nullopt; };
  s.warn = [warnings](std::string_view w) {
    if (warnings) warnings->emplace_back(w);
  };
  return s;
}

// The node is "node-<id>" and the single check has the ID "service:<id>" with status passing, the
// check GetValidCheck reads, so a client sees each such instance as healthy.
FakeInstance Instance(std::string id, std::string address, int64_t port, std::string name = "kms") {
  FakeInstance in;
  in.id = id;
  in.name = name;
  in.address = std::move(address);
  in.port = port;
  in.node = "node-" + id;
  in.checks = {{"service:" + id, "check", "passing", id}};
  return in;
}

class ConsulTest : public ::testing::Test {
 protected:
  void SetUp() override { StartAgent({}); }

  // Stops any running agent first, so every case that calls this starts from an empty catalog, no
  // scripts and no recorded requests; the settings' address then points at the new agent.
  void StartAgent(FakeAgentOptions options) {
    if (agent_) agent_->Stop();
    auto a = FakeAgent::Start(std::move(options));
    // ASSERT in a void helper only returns from it; the calling test goes on with `agent_`
    // unchanged.
    ASSERT_TRUE(a.ok()) << a.status();
    agent_ = *std::move(a);
    settings_.address = agent_->address();
  }

  // EXPECT rather than ASSERT: the client is returned even when Connect fails, so the test sees
  // its later errors instead of stopping here.
  std::unique_ptr<Consul> ConnectClient(Surroundings s = NoEnvironment()) {
    std::unique_ptr<Consul> c = New(settings_, log_, std::move(s));
    absl::Status st = c->Connect();
    EXPECT_TRUE(st.ok()) << st;
    return c;
  }

  // A connected client whose GetService("kms") runs on `caller`, its status to `result`,
  // against an agent scripted to hang on catalog reads; returned once the agent holds that
  // request, which stays open until the agent lets go or a deadline ends it.
  std::unique_ptr<Consul> ClientHangingInGet(absl::Status& result, std::thread& caller) {
    // The script matches every GET under the catalog service prefix and holds it without an
    // answer, so the GetService started on `caller` blocks in its first request.
    agent_->Script("GET", "/v1/catalog/service/", {.status = 200, .hang = true});
    std::unique_ptr<Consul> c = ConnectClient();
    // `result` is written from the new thread; the caller must join `caller` before reading
    // `result` or letting it go out of scope.
    caller = std::thread(
        [&result, client = c.get()] { result = client->GetService("kms", "").status(); });
    // A non-empty request list means the hanging catalog query has reached the agent, so the
    // caller is inside the request when this returns.
    EXPECT_TRUE(agent_->WaitFor([](const auto& rs) { return !rs.empty(); }, kGuard));
    return c;
  }

  logger::Logger log_ = TestLogger();
  Settings settings_;
  std::unique_ptr<FakeAgent> agent_;
};

TEST_F(ConsulTest, AddressForms) {
  struct Case {
    std::string name;
    std::string address;
    std::string want_connect;  // empty: Connect succeeds
    std::string want_error;    // part of the first query's error; empty: it succeeds
    std::string want_method;   // what the fake saw first; empty: nothing
  };
  // Each case that needs a reachable agent builds its address from this loopback host and port;
  // the default-address case dials the default port, where the fake does not listen.
  const std::string host_port = "127.0.0.1:" + std::to_string(agent_->port());
  const std::vector<Case> cases = {
      {"host and port", host_port, "", "", "GET"},
      {"http prefix", "http://" + host_port, "", "", "GET"},
      {"https prefix speaks TLS", "https://" + host_port, "", "GET \"https://" + host_port, "TLS"},
      {"ftp prefix", "ftp://" + host_port, "Unknown protocol scheme: ftp", "", ""},
      {"default address", "", "", "GET \"http://127.0.0.1:8500/v1/catalog/service/kms\": ", ""},
  };
  for (const auto& c : cases) {
    // The agent stays the same for all cases, so its requests are cleared for each one to see only
    // that case's traffic.
    agent_->ClearRequests();
    settings_.address = c.address;
    std::unique_ptr<Consul> client = New(settings_, log_, NoEnvironment());
    absl::Status connected = client->Connect();
    if (!c.want_connect.empty()) {
      EXPECT_EQ(connected.message(), c.want_connect) << c.name;
      EXPECT_EQ(client->transport(), nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(connected.ok()) << c.name << ": " << connected;
    auto got = client->GetService("kms", "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.status();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.want_error)) << c.name;
    }
    auto seen = agent_->Requests();
    if (c.want_method.empty()) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen[0].method, c.want_method) << c.name;
    }
  }
}

TEST_F(ConsulTest, ConnectSendsNothingAndAMissingAgentShowsAtTheFirstQuery) {
  const std::string address = agent_->address();
  // The agent is stopped before Connect: Connect still succeeds because it sends nothing, and the
  // failure shows only at the first query, with the URL and a connection error in the message.
  agent_->Stop();
  settings_.address = address;
  std::unique_ptr<Consul> c = ConnectClient();
  auto got = c->GetService("kms", "");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(std::string(got.status().message()),
              HasSubstr("GET \"http://" + address + "/v1/catalog/service/kms\": "));
  // Matches both "connect" and "Connect", so the exact capitalisation of the transport's error
  // does not matter.
  EXPECT_THAT(std::string(got.status().message()), HasSubstr("onnect"));
}

TEST_F(ConsulTest, TokenTravelsOnlyInItsHeader) {
  const std::string token = "tok-3f9a1c-very-secret";
  // The agent accepts only another token, so every request gets 403 and its error travels through
  // the returned statuses and outputs that are then checked for the token.
  StartAgent({.required_token = "another-token"});
  settings_.token = token;
  Capture out(1), err(2);
  log_ = TestLogger();  // bound to the captured standard output
  std::unique_ptr<Consul> c = ConnectClient();
  auto got = c->GetService("kms", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Unexpected response code: 403 (ACL not found)");
  Service s = {.id = "own", .name = "kms", .port = 1, .address = "10.0.0.5"};
  HkSettings check;
  // With interval zero this is a single step; it fails at the catalog query and starts no task.
  absl::Status reg = c->RegisterAndRemoveDuplicates({s, check}, std::chrono::seconds(0));
  EXPECT_FALSE(reg.ok());
  // The step's error, standard output (where the logger writes) and standard error are each
  // checked, so the token leaks into none of them.
  for (const std::string& text : {std::string(reg.message()), out.Text(), err.Text()}) {
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
  auto seen = agent_->Requests();
  ASSERT_FALSE(seen.empty());
  // Every request, the refused ones included, carries the token in the x-consul-token header and
  // nowhere in the path, query or body.
  for (const RecordedRequest& r : seen) {
    EXPECT_EQ(r.headers.at("x-consul-token"), token);
    EXPECT_THAT(r.path + "?" + r.raw_query + r.body, Not(HasSubstr(token)));
  }

  // A token that would split the header is refused at Connect, without showing it.
  settings_.token = token + "\r\nX-Other: 1";
  std::unique_ptr<Consul> refused = New(settings_, log_, NoEnvironment());
  absl::Status bad = refused->Connect();
  EXPECT_EQ(bad.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(bad.message()), Not(HasSubstr(token)));

  // Without a token there is no header at all.
  StartAgent({});
  settings_.token = "";
  ASSERT_TRUE(ConnectClient()->GetService("kms", "").ok());
  EXPECT_EQ(agent_->Requests().at(0).headers.count("x-consul-token"), 0u);
}

// CONSUL_HTTP_TOKEN_FILE serves when neither the settings nor CONSUL_HTTP_TOKEN give a token;
// a file that cannot serve fails Connect by name, and its content shows nowhere.
TEST_F(ConsulTest, TokenFromTheTokenFile) {
  const std::string token = "tok-file-8c1d-very-secret";
  const kms::testing::TempDir temp("consul_test_");
  const std::string& dir = temp.path();
  // The file holds the token plus a trailing newline, yet the header checked below carries the
  // bare token, so the newline is trimmed.
  const std::string file = temp.Write("token", token + "\n");
  StartAgent({.required_token = token});
  // Builds surroundings whose environment is exactly `vars`; every other name is unset.
  auto env_of = [](std::map<std::string, std::string> vars) {
    Surroundings s = NoEnvironment();
    s.env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return s;
  };
  Capture out(1), err(2);
  log_ = TestLogger();  // bound to the captured standard output

  ASSERT_TRUE(
      ConnectClient(env_of({{"CONSUL_HTTP_TOKEN_FILE", file}}))->GetService("kms", "").ok());
  EXPECT_EQ(agent_->Requests().at(0).headers.at("x-consul-token"), token);

  // A token given otherwise wins: the file is not read, and the agent refuses the other token.
  agent_->ClearRequests();
  auto other = ConnectClient(
      env_of({{"CONSUL_HTTP_TOKEN", "other"}, {"CONSUL_HTTP_TOKEN_FILE", dir + "/missing"}}));
  EXPECT_EQ(other->GetService("kms", "").status().message(),
            "Unexpected response code: 403 (ACL not found)");
  EXPECT_EQ(agent_->Requests().at(0).headers.at("x-consul-token"), "other");

  // A token that would split the header, read from the file.
  temp.Write("token", token + "\r\nX-Other: 1\n");
  std::unique_ptr<Consul> bad = New(settings_, log_, env_of({{"CONSUL_HTTP_TOKEN_FILE", file}}));
  absl::Status refused = bad->Connect();
  EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(bad->transport(), nullptr);

  std::unique_ptr<Consul> missing =
      New(settings_, log_, env_of({{"CONSUL_HTTP_TOKEN_FILE", dir + "/missing"}}));
  EXPECT_EQ(missing->Connect().message(),
            "read CONSUL_HTTP_TOKEN_FILE: open " + dir + "/missing: no such file or directory");
  EXPECT_EQ(missing->transport(), nullptr);

  for (const std::string& text : {std::string(refused.message()), out.Text(), err.Text()}) {
    EXPECT_THAT(text, Not(HasSubstr(token)));
  }
}

TEST_F(ConsulTest, RejectionBodyIsTrimmed) {
  // The body has leading and trailing whitespace and a newline; the error shows only the text
  // between them in parentheses.
  agent_->Script("GET", "/v1/catalog/service/", {.status = 403, .body = "  Permission denied \n"});
  auto got = ConnectClient()->GetService("kms", "");
  EXPECT_EQ(got.status().message(), "Unexpected response code: 403 (Permission denied)");
}

TEST_F(ConsulTest, BadBooleanVariableWarnsOnStderrAndKeepsHttp) {
  Surroundings s = NoEnvironment();
  s.env = [](const std::string& name) -> std::optional<std::string> {
    // A value that is not a boolean makes Connect warn and keep the scheme of the address, which
    // here is plain HTTP.
    if (name == "CONSUL_HTTP_SSL") return "maybe";
    return std::nullopt;
  };
  // Without this, NoEnvironment's handler would swallow the warning; the default writes it to
  // standard error through the plain line logger.
  s.warn = nullptr;  // the default: the plain line logger
  std::string stderr_text;
  {
    Capture err(2);
    std::unique_ptr<Consul> c = ConnectClient(std::move(s));
    EXPECT_TRUE(c->GetService("kms", "").ok());
    stderr_text = err.Text();
  }
  // PlainLines drops the date-and-time prefix, so only the warning's text is compared.
  EXPECT_THAT(PlainLines(stderr_text), ElementsAre("could not parse CONSUL_HTTP_SSL"));
  EXPECT_EQ(agent_->Requests().at(0).method, "GET");
}

TEST_F(ConsulTest, NamespacePartitionAndParameterOrder) {
  Surroundings s = NoEnvironment();
  s.env = [](const std::string& name) -> std::optional<std::string> {
    // The space in the namespace shows up as "+" in the query, form-style encoding.
    if (name == "CONSUL_NAMESPACE") return "team a";
    if (name == "CONSUL_PARTITION") return "p1";
    return std::nullopt;
  };
  agent_->AddInstance(Instance("id-1", "10.0.0.5", 9090));
  std::unique_ptr<Consul> c = ConnectClient(std::move(s));
  QueryOptions options{.datacenter = "dc1"};
  auto got = c->GetService("kms", "v1", &options);
  ASSERT_TRUE(got.ok()) << got.status();
  auto seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 1u);  // tag v1 matches nothing
  // The parameters arrive sorted by name (dc, ns, partition, tag); the namespace and partition
  // come from the environment, the data centre from the options.
  EXPECT_EQ(seen[0].raw_query, "dc=dc1&ns=team+a&partition=p1&tag=v1");
  agent_->ClearRequests();
  ASSERT_TRUE(c->GetService("kms", "").ok());
  seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Without a tag the catalog query has no tag parameter, and the single listed instance leads to
  // one health query.
  EXPECT_EQ(seen[0].raw_query, "ns=team+a&partition=p1");
  EXPECT_EQ(seen[1].path, "/v1/health/service/kms");
  // The health query restricts to the instance with the filter Checks.ServiceID=="id-1",
  // percent-encoded (%3D for each equals sign, %22 for each double quote), and carries the same
  // namespace and partition.
  EXPECT_EQ(seen[1].raw_query, "filter=Checks.ServiceID%3D%3D%22id-1%22&ns=team+a&partition=p1");
}

TEST_F(ConsulTest, RegistrationSendsTheExactBody) {
  Service s;
  s.id = "0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70";
  s.name = "kms";
  s.port = 9090;
  s.address = "10.0.0.5";
  s.tags = {"version-1.4.2"};
  s.meta = {{"version", "1.4.2"}, {"organization", "acme"}, {"deploy_at", "2024-05-01T10:00:00Z"}};
  HkSettings check{.name = "kms check",
                   .http = "http://10.0.0.5:8080/ping?service_node_id=" + s.id,
                   .timeout = "1s",
                   .interval = "5s",
                   .deregister_after = "1m",
                   .status = "passing"};
  ASSERT_TRUE(ConnectClient()->RegisterService({s, check}).ok());
  auto seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/v1/agent/service/register");
  // replace-existing-checks=true makes the agent drop the instance's old checks, so re-registering
  // never piles up checks.
  EXPECT_EQ(seen[0].raw_query, "replace-existing-checks=true");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // No Expect header: the body is sent with the request, without waiting for a continue reply.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  // The exact bytes: Meta keys come out sorted (deploy_at, organization, version) although written
  // in another order, empty check fields are omitted, DeregisterCriticalServiceAfter carries
  // deregister_after, and Checks is null.
  EXPECT_EQ(seen[0].body,
            R"({"ID":"0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70","Name":"kms","Tags":["version-1.4.2"],)"
            R"("Port":9090,"Address":"10.0.0.5","Meta":{"deploy_at":"2024-05-01T10:00:00Z",)"
            R"("organization":"acme","version":"1.4.2"},"Check":{"Name":"kms check",)"
            R"("Interval":"5s","Timeout":"1s","HTTP":"http://10.0.0.5:8080/ping?service_node_id=)"
            R"(0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70","Status":"passing",)"
            R"("DeregisterCriticalServiceAfter":"1m"},"Checks":null})");
  auto instances = agent_->Instances();
  ASSERT_EQ(instances.size(), 1u);
  // The fake gives the registered check the ID "service:<id>", the ID GetValidCheck matches.
  EXPECT_EQ(instances[0].checks.at(0).check_id, "service:" + s.id);
}

TEST_F(ConsulTest, RegistrationStep) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.name = "kms check", .interval = "5s", .status = "passing"};
  struct Case {
    std::string name;
    std::vector<FakeInstance> catalog;
    std::vector<ScriptedReply> deregister_replies;  // scripted in order
    std::string want_error;
    std::vector<std::string> want_requests;
    std::vector<std::string> want_stderr;
    std::vector<std::string> want_ids_after;
    // Instances added with held_by_agent are listed by GET /v1/agent/services, so the step removes
    // them through the agent's deregistration endpoint.
    std::vector<FakeInstance> held = {};  // added after `catalog`, held by the agent
    // When set, the agent's list request gets this reply instead of the fake's own list.
    std::optional<ScriptedReply> held_reply = std::nullopt;  // replaces the agent's list
  };
  // Without a health entry: registered by hand without a check, or removed between the
  // catalog and the health query.
  auto without_health = [](FakeInstance in) {
    in.has_health_entry = false;
    return in;
  };
  const std::string cat = "GET /v1/catalog/service/kms";
  const std::string health = "GET /v1/health/service/kms";
  const std::string dereg = "PUT /v1/catalog/deregister";
  const std::string reg = "PUT /v1/agent/service/register";
  const std::string held = "GET /v1/agent/services";
  const std::string agent_dereg = "PUT /v1/agent/service/deregister/";
  const std::vector<Case> cases = {
      {"empty catalog registers", {}, {}, "", {cat, reg}, {}, {"own"}},
      {"own present: no registration, duplicate still removed",
       {Instance("own", "10.0.0.5", 9090), Instance("dup-a", "10.0.0.5", 9090)},
       {},
       "",
       {cat, health, health, held, dereg},
       {"consul-service-instance deregistered id=dup-a "},
       {"own"}},
      {"two duplicates, the first removal fails",
       {Instance("dup-a", "10.0.0.5", 9090), Instance("dup-b", "10.0.0.5", 9090)},
       {{.status = 500, .body = "boom", .times = 1}},
       "",
       {cat, health, health, held, dereg, dereg, reg},
       {"consul-service-instance deregister failed id=dup-a err=Unexpected response code: 500 "
        "(boom) ",
        "consul-service-instance deregistered id=dup-b "},
       {"dup-a", "own"}},
      {"other port and other address are left alone",
       {Instance("port", "10.0.0.5", 9091), Instance("addr", "10.0.0.6", 9090)},
       {},
       "",
       {cat, health, health, reg},
       {},
       {"port", "addr", "own"}},
      {"other instances without health entry are skipped, duplicates still removed",
       {without_health(Instance("dup-a", "10.0.0.5", 9090)),
        without_health(Instance("by-hand", "10.0.0.7", 9090)), Instance("dup-b", "10.0.0.5", 9090)},
       {},
       "",
       {cat, health, health, health, held, dereg, dereg, reg},
       {"consul-service-instance deregistered id=dup-a ",
        "consul-service-instance deregistered id=dup-b "},
       {"by-hand", "own"}},
      {"the own instance without health entry still counts as present",
       {without_health(Instance("own", "10.0.0.5", 9090))},
       {},
       "",
       {cat, health},
       {},
       {"own"}},
      {"a duplicate the agent holds goes through the agent, one of another node from the catalog",
       {Instance("dup-b", "10.0.0.5", 9090)},
       {},
       "",
       {cat, health, health, held, dereg, agent_dereg + "dup-a", reg},
       {"consul-service-instance deregistered id=dup-b ",
        "consul-service-instance deregistered id=dup-a "},
       {"own"},
       {Instance("dup-a", "10.0.0.5", 9090)}},
      {"the agent holding the same ID elsewhere does not make a duplicate its own",
       {Instance("twin", "10.0.0.5", 9090)},
       {},
       "",
       {cat, health, health, held, dereg, reg},
       {"consul-service-instance deregistered id=twin "},
       {"twin", "own"},
       {Instance("twin", "10.0.0.9", 9090)}},
      {"an agent that cannot tell what it holds fails each removal, not the step",
       {Instance("dup-a", "10.0.0.5", 9090)},
       {},
       "",
       {cat, health, held, reg},
       {"consul-service-instance deregister failed id=dup-a err=Unexpected response code: 500 "
        "(no list) "},
       {"dup-a", "own"},
       {},
       ScriptedReply{.status = 500, .body = "no list"}},
  };
  // The agent list answers 500: the removal of dup-a fails with that error and is printed, while
  // the step itself succeeds and registers own.
  for (const auto& c : cases) {
    // Each case gets a new agent, so instances, scripts and recorded requests never carry over
    // between cases.
    StartAgent({});
    for (const auto& in : c.catalog) agent_->AddInstance(in);
    for (const auto& in : c.held) agent_->AddInstance(in, /*held_by_agent=*/true);
    if (c.held_reply) agent_->Script("GET", "/v1/agent/services", *c.held_reply);
    // Replies are scripted in order, so with `.times = 1` the first catalog removal gets the
    // failure and later ones get the fake's normal answer.
    for (const auto& r : c.deregister_replies) agent_->Script("PUT", "/v1/catalog/deregister", r);
    std::unique_ptr<Consul> client = ConnectClient();
    std::string stderr_text;
    absl::Status s;
    {
      Capture err(2);
      // Interval zero: one step, no task, so the requests and standard error seen afterwards
      // belong to this step only.
      s = client->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0));
      stderr_text = err.Text();
    }
    EXPECT_EQ(std::string(s.message()), c.want_error) << c.name;
    EXPECT_EQ(MethodsAndPaths(agent_->Requests()), c.want_requests) << c.name;
    EXPECT_EQ(PlainLines(stderr_text), c.want_stderr) << c.name;
    std::vector<std::string> ids;
    for (const auto& in : agent_->Instances()) ids.push_back(in.id);
    EXPECT_EQ(ids, c.want_ids_after) << c.name;
  }
}

// The agent keeps what was registered through it and puts it back into the catalog at its next
// sync: a catalog removal reports success and does not hold; the agent's own removal does.
TEST_F(ConsulTest, AgentDeregistrationHoldsAcrossAntiEntropy) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.name = "kms check", .interval = "5s", .status = "passing"};
  std::unique_ptr<Consul> c = ConnectClient();
  // Own is registered through the agent's endpoint, so the fake holds it in its agent state.
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0)).ok());
  auto ids = [this] {
    std::vector<std::string> out;
    for (const FakeInstance& in : agent_->Instances()) out.push_back(in.id);
    return out;
  };

  // The catalog removal reports success and the catalog is empty right after; the anti-entropy
  // sync then puts own back from the agent's state.
  ASSERT_TRUE(c->DeregisterService("fake-node", "own").ok());
  EXPECT_TRUE(ids().empty());
  agent_->SyncAntiEntropy();
  EXPECT_EQ(ids(), std::vector<std::string>{"own"}) << "the catalog removal did not hold";

  agent_->ClearRequests();
  ASSERT_TRUE(c->DeregisterLocalService("own").ok());
  EXPECT_TRUE(ids().empty());
  agent_->SyncAntiEntropy();
  EXPECT_TRUE(ids().empty());
  const std::vector<RecordedRequest> seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The agent removal is a single PUT with the ID in the path and an empty body.
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "PUT /v1/agent/service/deregister/own");
  EXPECT_EQ(seen[0].body, "");

  // An ID the agent does not hold is reported, not taken for done.
  EXPECT_EQ(c->DeregisterLocalService("own").message(),
            "Unexpected response code: 404 (Unknown service ID \"own\")");
}

// A restart on the address and port of a process that died registered through the same agent:
// its entry goes for good, and so does nothing else.
TEST_F(ConsulTest, StaleEntryOfTheSameAgentStaysGone) {
  FakeInstance earlier = Instance("earlier", "10.0.0.5", 9090);
  // Held by the agent, on the own address and port: the step removes it through the agent, so the
  // sync below does not bring it back.
  agent_->AddInstance(earlier, /*held_by_agent=*/true);
  // On another address, so it is no duplicate and the step leaves it alone.
  agent_->AddInstance(Instance("elsewhere", "10.0.0.6", 9090));
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.name = "kms check", .interval = "5s", .status = "passing"};
  std::unique_ptr<Consul> c = ConnectClient();
  {
    Capture err(2);
    ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0)).ok());
  }
  agent_->SyncAntiEntropy();
  std::vector<std::string> ids;
  for (const FakeInstance& in : agent_->Instances()) ids.push_back(in.id);
  // After the sync only the instance elsewhere and the newly registered own are left.
  EXPECT_EQ(ids, (std::vector<std::string>{"elsewhere", "own"}));
}

// IDs from the catalog travel as one path segment, so none reaches another endpoint.
TEST_F(ConsulTest, AgentDeregistrationEscapesTheId) {
  std::unique_ptr<Consul> c = ConnectClient();
  // Results are ignored; only the paths the agent receives matter. Each ID is sent as a single
  // escaped path segment.
  for (const char* id : {"a/../../register", "..", "x?y#z"}) (void)c->DeregisterLocalService(id);
  EXPECT_EQ(MethodsAndPaths(agent_->Requests()),
            (std::vector<std::string>{"PUT /v1/agent/service/deregister/a%2F..%2F..%2Fregister",
                                      "PUT /v1/agent/service/deregister/%2E%2E",
                                      "PUT /v1/agent/service/deregister/x%3Fy%23z"}));
  // An empty ID is refused before sending: the request count stays at three.
  EXPECT_EQ(c->DeregisterLocalService("").code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(agent_->Requests().size(), 3u);
}

TEST_F(ConsulTest, GetServiceReadsTheOwnCheckOfTheFirstHealthEntry) {
  FakeInstance in = Instance("a", "10.0.0.5", 9090);
  in.tags = {"t1"};
  in.meta = {{"k", "v"}};
  agent_->AddInstance(in);
  std::unique_ptr<Consul> c = ConnectClient();
  auto got = c->GetService("kms", "");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 1u);
  const CatalogService& e = (*got)[0];
  testing::ExpectService(e, {.id = "a",
                             .name = "kms",
                             .port = 9090,
                             .address = "10.0.0.5",
                             .node = "node-a",
                             .tags = {"t1"},
                             .meta = {{"k", "v"}},
                             .data_center = "dc1"});
  EXPECT_EQ(e.health, "passing");

  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first entry only, last match wins",
       R"([{"Checks":[{"CheckID":"service:a","Status":"warning"},{"CheckID":"serfHealth",)"
       R"("Status":"critical"},{"CheckID":"service:a","Status":"critical"}]},)"
       R"({"Checks":[{"CheckID":"service:a","Status":"passing"}]}])",
       "critical"},
      {"no matching check", R"([{"Checks":[{"CheckID":"serfHealth","Status":"passing"}]}])", ""},
  };
  for (const auto& k : cases) {
    // Clears the previous case's script so the new body replaces it instead of queuing behind it.
    agent_->ClearScripts();
    agent_->Script("GET", "/v1/health/service/", {.status = 200, .body = k.body});
    auto status = c->GetValidCheck("kms", "a");
    ASSERT_TRUE(status.ok()) << k.name << ": " << status.status();
    EXPECT_EQ(*status, k.want) << k.name;
  }
}

TEST_F(ConsulTest, InstanceIDsCannotChangeTheFilter) {
  // An ID crafted to widen the filter if pasted in unquoted.
  const std::string crafted = "x\" or Checks.ServiceID != \"";
  agent_->AddInstance(Instance(crafted, "10.0.0.5", 9090));
  agent_->AddInstance(Instance("other", "10.0.0.6", 9090));
  std::unique_ptr<Consul> c = ConnectClient();
  auto got = c->GetService("kms", "");
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->size(), 2u);
  // The crafted instance comes first; its health query finds only its own check, so its status is
  // passing.
  EXPECT_EQ((*got)[0].health, "passing");
  auto seen = agent_->Requests();
  ASSERT_EQ(seen.size(), 3u);
  // One catalog query and two health queries; the second recorded request is the crafted
  // instance's, and its ID is wrapped in backticks, a literal the double quotes inside cannot end.
  EXPECT_EQ(seen[1].query.at("filter"), "Checks.ServiceID==`" + crafted + "`");

  // An ID no literal can hold is refused before anything is sent.
  agent_->ClearRequests();
  // The ID holds both a double quote and a backtick, so neither literal form can carry it:
  // kInvalidArgument, and nothing reaches the agent.
  auto refused = c->GetValidCheck("kms", "a\"b`c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(agent_->Requests().empty());
}

TEST_F(ConsulTest, ReRegistrationRepeatsUntilStopped) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.interval = "5s", .status = "passing"};
  auto registrations = [](const std::vector<RecordedRequest>& rs) {
    return std::count_if(rs.begin(), rs.end(), [](const RecordedRequest& r) {
      return r.path == "/v1/agent/service/register";
    });
  };
  std::unique_ptr<Consul> c = ConnectClient();

  // Zero or negative: one step, no task.
  for (auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    agent_->RemoveInstance("own");
    ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, interval).ok());
  }
  agent_->RemoveInstance("own");
  const size_t before = agent_->Requests().size();
  // Nothing is sent in 300 ms, so neither of the two calls left a task behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(agent_->Requests().size(), before);

  // Positive: the instance comes back after the agent dropped it.
  Capture err(2);
  agent_->ClearRequests();
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::milliseconds(20)).ok());
  // The first step runs inside the call, so its registration is recorded before the call returns.
  EXPECT_EQ(registrations(agent_->Requests()), 1);
  agent_->RemoveInstance("own");
  // After the agent drops own, a repeated step finds it missing and registers it again.
  EXPECT_TRUE(agent_->WaitFor([&](const auto& rs) { return registrations(rs) >= 2; }, kGuard));
  // The fake records a request before it applies it.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  // Waits until the re-registration has taken effect, so the removal below acts on it and the next
  // count reflects a new registration.
  while (agent_->Instances().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A failed step is printed and the loop goes on.
  agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "down", .times = 1});
  agent_->RemoveInstance("own");
  // A third registration shows the loop survived the failed step.
  EXPECT_TRUE(agent_->WaitFor([&](const auto& rs) { return registrations(rs) >= 3; }, kGuard));
  // The failed step's line carries its error and ends with a space before the newline.
  EXPECT_THAT(err.Text(), HasSubstr("error reregister service!! err=Unexpected response code: 500 "
                                    "(down) \n"));

  // Stopped: nothing is sent any more.
  c->StopReRegistration();
  // Counted after Stop returns: no step may start afterwards, so the count must stay the same
  // although own is removed again.
  const size_t after_stop = agent_->Requests().size();
  agent_->RemoveInstance("own");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent_->Requests().size(), after_stop);
}

TEST_F(ConsulTest, EveryRegistrationStepIsReported) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.interval = "5s", .status = "passing"};
  // Declared before the client, so the client and its task are destroyed first and the handler
  // never touches `mu` or `outcomes` after they are gone.
  std::mutex mu;
  std::vector<bool> outcomes;  // succeeded, per step; guarded by mu
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return outcomes;
  };
  Surroundings s = NoEnvironment();
  // Runs on whichever thread runs the step; the mutex makes the pushes from the task thread safe
  // against `seen()` on the test thread.
  s.registration_step_done = [&](const absl::Status& outcome) {
    std::lock_guard<std::mutex> lock(mu);
    outcomes.push_back(outcome.ok());
  };
  std::unique_ptr<Consul> c = ConnectClient(std::move(s));
  Capture err(2);

  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0)).ok());
  agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "down", .times = 1});
  // The scripted 500 fails this single step, which is returned and also reported.
  EXPECT_FALSE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0)).ok());
  EXPECT_THAT(seen(), ::testing::ElementsAre(true, false));

  // Repeated steps are reported from the re-registration thread, failures included.
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::milliseconds(20)).ok());
  agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "down", .times = 1});
  const auto until = std::chrono::steady_clock::now() + kGuard;
  // Waits for at least six reports: two from the direct calls, one from the first step of the
  // looping call, three from repetitions.
  while (seen().size() < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c->StopReRegistration();
  const std::vector<bool> got = seen();
  ASSERT_GE(got.size(), 6u);
  // From the third report on, exactly one step failed: the one catalog query scripted to fail
  // once.
  EXPECT_EQ(std::count(got.begin() + 2, got.end(), false), 1);
}

TEST_F(ConsulTest, AllDataCenters) {
  StartAgent({.datacenters = {"dc1", "dc2", "dc3"}});
  // With this set, GetService first asks for the data-centre list and then queries the catalog of
  // each data centre.
  settings_.allow_scrape_all_data_centers = true;
  FakeInstance a = Instance("a", "10.0.0.5", 9090), b = Instance("b", "10.0.0.6", 9090);
  FakeInstance x = Instance("x", "10.0.0.7", 9090);
  a.datacenter = "dc1";
  x.datacenter = "dc2";
  b.datacenter = "dc3";
  for (const auto& in : {a, x, b}) agent_->AddInstance(in);
  std::unique_ptr<Consul> c = ConnectClient();

  {
    Capture out(1);
    // The logger binds standard output when it is made, so it is made inside the capture.
    log_ = TestLogger();
    c = ConnectClient();
    // The last argument limits the script to requests for dc2: its query fails, and the instances
    // of dc1 and dc3 are still returned.
    agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "dc2 down"}, "dc2");
    auto got = c->GetService("kms", "");
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.id + "@" + e.data_center);
    // x, the instance in dc2, is missing; the others come in the order of the data centres.
    EXPECT_EQ(ids, (std::vector<std::string>{"a@dc1", "b@dc3"}));
    EXPECT_THAT(out.Text(), HasSubstr("\"msg\":\"Catalog.Service err: Unexpected response code: "
                                      "500 (dc2 down)\""));
  }
  // The dc2 script is not limited in count and still applies, so with these two all three data
  // centres fail and the errors are joined in data-centre order.
  agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "dc1 down"}, "dc1");
  agent_->Script("GET", "/v1/catalog/service/", {.status = 500, .body = "dc3 down"}, "dc3");
  auto failed = c->GetService("kms", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(),
            "all dcs has errors [Unexpected response code: 500 (dc1 down) Unexpected response "
            "code: 500 (dc2 down) Unexpected response code: 500 (dc3 down)]");

  // The list itself failing.
  StartAgent({.datacenters = {"dc1"}});
  // The list itself fails: GetService fails with the wrapped error and queries no catalog.
  agent_->Script("GET", "/v1/catalog/datacenters", {.status = 500, .body = "no leader"});
  auto no_list = ConnectClient()->GetService("kms", "");
  EXPECT_EQ(no_list.status().message(),
            "consul catalog.Datacenters query err: Unexpected response code: 500 (no leader)");

  // An empty list queries nothing.
  StartAgent({.datacenters = {}});
  agent_->ClearRequests();
  // An empty list sends no catalog query, and the result is an empty, successful list.
  auto none = ConnectClient()->GetService("kms", "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(MethodsAndPaths(agent_->Requests()),
            std::vector<std::string>{"GET /v1/catalog/datacenters"});
}

TEST_F(ConsulTest, DataCenterCacheInterval) {
  StartAgent({.datacenters = {"dc1", "dc2"}});
  // The clock only moves when a step advances it, so the cache's age is exact; `now` keeps growing
  // across both intervals.
  int64_t now = 1'700'000'000;
  Surroundings s = NoEnvironment();
  s.unix_now = [&now] { return now; };
  auto fetches = [&] {
    auto rs = agent_->Requests();
    return std::count_if(rs.begin(), rs.end(), [](const RecordedRequest& r) {
      return r.path == "/v1/catalog/datacenters";
    });
  };
  struct Step {
    int64_t advance;
    int64_t want_fetches;
  };
  // 90 s and 90.9 s behave the same: only the whole seconds of the interval count.
  for (auto interval : {std::chrono::nanoseconds(std::chrono::seconds(90)),
                        std::chrono::nanoseconds(std::chrono::milliseconds(90'900))}) {
    agent_->ClearRequests();
    settings_.datacenter_list_update_interval = interval;
    std::string logged;
    {
      Capture out(1);
      // The logger binds standard output when it is made, so it is made inside the capture.
      log_ = TestLogger();
      std::unique_ptr<Consul> c = ConnectClient(s);
      // Trace: the first call finds a zero stamp and fetches (1); ages 30 and 90 keep the cache
      // (still 1); age 91 exceeds 90 and fetches (2); the new stamp then makes age 90 keep it
      // again (2).
      for (Step step : {Step{0, 1}, Step{30, 1}, Step{60, 1}, Step{1, 2}, Step{90, 2}}) {
        now += step.advance;
        auto dcs = c->AvailableDataCenters();
        ASSERT_TRUE(dcs.ok()) << dcs.status();
        EXPECT_EQ(*dcs, (std::vector<std::string>{"dc1", "dc2"}));
        EXPECT_EQ(fetches(), step.want_fetches) << "after +" << step.advance;
      }
      logged = out.Text();
    }
    EXPECT_THAT(logged, HasSubstr(R"("msg":"availableDataCenters updated: [dc1 dc2]")"));
  }

  // Interval zero: fetched again unless within the same second; a failed fetch keeps the list.
  settings_.datacenter_list_update_interval = std::chrono::nanoseconds(0);
  agent_->ClearRequests();
  std::unique_ptr<Consul> c = ConnectClient(s);
  // Interval zero: the second call in the same second finds an age of 0, not above 0, so only one
  // fetch is made.
  ASSERT_TRUE(c->AvailableDataCenters().ok());
  ASSERT_TRUE(c->AvailableDataCenters().ok());
  EXPECT_EQ(fetches(), 1);
  now += 1;
  agent_->Script("GET", "/v1/catalog/datacenters", {.status = 500, .body = "x", .times = 1});
  // One second later the fetch fails and the call fails.
  EXPECT_FALSE(c->AvailableDataCenters().ok());
  auto kept = c->AvailableDataCenters();  // fetches again: the failure stamped nothing
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, (std::vector<std::string>{"dc1", "dc2"}));
  // Three fetches: the first, the failed one and the one right after it.
  EXPECT_EQ(fetches(), 3);
}

TEST_F(ConsulTest, UnixSocketOpensAConnectionPerRequest) {
  const kms::testing::TempDir temp("consul_test_");
  const std::string path = temp.Path("agent.sock");
  StartAgent({.unix_socket = path});
  agent_->AddInstance(Instance("a", "10.0.0.5", 9090));
  EXPECT_EQ(settings_.address, "unix://" + path);
  std::unique_ptr<Consul> c = ConnectClient();
  auto got = c->GetService("kms", "");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->size(), 1u);
  // One catalog and one health request, each over its own connection.
  EXPECT_EQ(agent_->Requests().size(), 2u);
  EXPECT_EQ(agent_->Connections(), 2);
}

TEST_F(ConsulTest, IdleConnectionsAreReusedAndBounded) {
  agent_->AddInstance(Instance("a", "10.0.0.5", 9090));
  std::unique_ptr<Consul> c = ConnectClient();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->GetService("kms", "").ok());
  // Five calls with one instance make two requests each; all of them reuse one idle connection.
  EXPECT_EQ(agent_->Connections(), 1);  // ten requests, one connection
  // The transport keeps at most as many idle connections as there are hardware threads plus one,
  // capped at 100.
  const size_t max = std::min<size_t>(100, std::thread::hardware_concurrency() + 1);
  EXPECT_EQ(c->transport()->MaxIdleConnections(), max);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Twelve threads with five calls each overlap, so more connections are opened than can be kept;
  // afterwards no more than the maximum stay idle.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (!c->GetService("kms", "").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(c->transport()->IdleHandles(), max);
}

TEST_F(ConsulTest, HTTPSVerifiesTheAgentAndShowsTheClientCertificate) {
  // Self-signed certificates: the server's is also the CA that verifies it, and the client's is
  // the CA the agent trusts for client certificates; the stranger's verifies neither.
  const tls::testing::PemPair server = tls::testing::SelfSigned("consul.test");
  const tls::testing::PemPair client = tls::testing::SelfSigned("kms-client");
  const tls::testing::PemPair stranger = tls::testing::SelfSigned("stranger");
  const kms::testing::TempDir temp("consul_tls_");
  const std::filesystem::path dir = temp.path();
  std::filesystem::create_directories(dir / "cas");
  auto write = [&](const std::string& name, const std::string& text) {
    return temp.Write(name, text);
  };
  const std::string ca = write("ca.pem", server.cert);
  write("cas/ca.pem", server.cert);
  const std::string other = write("other.pem", stranger.cert);
  const std::string cert = write("client.pem", client.cert);
  const std::string key = write("client.key", client.key);
  FakeAgentOptions options;
  options.tls_cert_pem = server.cert;
  options.tls_key_pem = server.key;
  // The agent demands a client certificate signed by the client's own certificate, so only the
  // pair from CONSUL_CLIENT_CERT and CONSUL_CLIENT_KEY passes.
  options.client_ca_pem = client.cert;
  StartAgent(options);
  const std::string host_port = "127.0.0.1:" + std::to_string(agent_->port());

  struct Case {
    std::string name;
    std::string address;
    bool skip_verify;
    std::map<std::string, std::string> env;
    std::string want_error;  // part of the error; empty: success
  };
  const std::map<std::string, std::string> pair = {{"CONSUL_CLIENT_CERT", cert},
                                                   {"CONSUL_CLIENT_KEY", key}};
  // Adds the client certificate pair to `more`; insert does not overwrite a key `more` already
  // has.
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(pair.begin(), pair.end());
    return more;
  };
  const std::vector<Case> cases = {
      {"CA file", "https://" + host_port, false, with({{"CONSUL_CACERT", ca}}), ""},
      {"CA directory", "https://" + host_port, false,
       with({{"CONSUL_CAPATH", (dir / "cas").string()}}), ""},
      {"another CA", "https://" + host_port, false, with({{"CONSUL_CACERT", other}}),
       "GET \"https://" + host_port + "/v1/catalog/service/kms\": "},
      {"verification off", "https://" + host_port, true, with({{"CONSUL_CACERT", other}}), ""},
      {"https from the environment with the expected server name", host_port, false,
       with({{"CONSUL_HTTP_SSL", "true"},
             {"CONSUL_CACERT", ca},
             {"CONSUL_TLS_SERVER_NAME", "consul.test:8501"}}),
       ""},
      {"another server name", host_port, false,
       with(
           {{"CONSUL_HTTP_SSL", "1"}, {"CONSUL_CACERT", ca}, {"CONSUL_TLS_SERVER_NAME", "x.test"}}),
       "GET \"https://x.test:"},
      {"no client certificate",
       "https://" + host_port,
       false,
       {{"CONSUL_CACERT", ca}},
       "GET \"https://" + host_port},
  };
  for (const auto& c : cases) {
    agent_->ClearRequests();
    settings_.address = c.address;
    settings_.skip_tls_verify = c.skip_verify;
    Surroundings s = NoEnvironment();
    s.env = [env = c.env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    std::unique_ptr<Consul> consul = ConnectClient(std::move(s));
    auto got = consul->GetService("kms", "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.status();
      // A failed handshake of the case before may be recorded late; only GETs count.
      std::vector<RecordedRequest> gets;
      for (const auto& r : agent_->Requests()) {
        if (r.method == "GET") gets.push_back(r);
      }
      ASSERT_EQ(gets.size(), 1u) << c.name;
      // The agent saw the client certificate's common name, so the client presented its
      // certificate.
      EXPECT_EQ(gets[0].peer_common_name, "kms-client") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.want_error)) << c.name;
    }
  }
}

TEST_F(ConsulTest, AHangingAgentHoldsTheRequestUntilItLetsGo) {
  absl::Status result;
  std::thread caller;
  std::unique_ptr<Consul> c = ClientHangingInGet(result, caller);
  // The fake closes the held connection without replying, so the request fails with an error
  // naming the URL.
  agent_->ReleaseHangs();  // the agent closes the connection without a reply
  caller.join();
  EXPECT_FALSE(result.ok());
  EXPECT_THAT(std::string(result.message()), HasSubstr("GET \"http://" + agent_->address()));
}

TEST_F(ConsulTest, ADeadlineEndsRequestsToAHangingAgent) {
  absl::Status in_flight;
  std::thread caller;
  std::unique_ptr<Consul> c = ClientHangingInGet(in_flight, caller);
  // Set while a request hangs: that request ends too, and so does every later one.
  c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  caller.join();
  // Sent after the deadline has passed: this request fails the same way, which shows the deadline
  // stays in force.
  const absl::Status later = c->DeregisterService("n", "id");
  // Lets go of the held request only after both statuses are taken, so they come from the deadline
  // and not from the agent.
  agent_->ReleaseHangs();
  for (const absl::Status& s : {in_flight, later}) {
    EXPECT_FALSE(s.ok());
    EXPECT_THAT(std::string(s.message()), HasSubstr("request deadline exceeded"));
  }
}

TEST_F(ConsulTest, InstancesWithoutHealthEntryAreLeftOutUnlessOwn) {
  agent_->AddInstance(Instance("a", "10.0.0.5", 9090));
  FakeInstance ghost = Instance("ghost", "10.0.0.6", 9090);
  ghost.has_health_entry = false;  // registered without a check, or removed meanwhile
  agent_->AddInstance(ghost);
  struct Case {
    std::string name;
    std::string own_id;
    std::map<std::string, std::string> want_health_by_id;
  };
  const std::vector<Case> cases = {
      {"no own id", "", {{"a", "passing"}}},
      {"another instance is the own one", "a", {{"a", "passing"}}},
      {"the instance without health entry is the own one",
       "ghost",
       {{"a", "passing"}, {"ghost", ""}}},
  };
  Capture out(1);
  log_ = TestLogger();  // bound to the captured standard output
  std::unique_ptr<Consul> c = ConnectClient();
  for (const Case& cs : cases) {
    auto got = c->GetService("kms", "", nullptr, cs.own_id);
    ASSERT_TRUE(got.ok()) << cs.name << ": " << got.status();
    std::map<std::string, std::string> health;
    for (const CatalogService& in : *got) health[in.id] = in.health;
    EXPECT_EQ(health, cs.want_health_by_id) << cs.name;
  }
  EXPECT_THAT(out.Text(), HasSubstr("\"level\":\"[DEBUG]\""));
  EXPECT_THAT(out.Text(), HasSubstr("\"msg\":\"health check not found for service kms:ghost, "
                                    "skipped\""));

  // Any other failure of a health lookup still fails the call.
  agent_->Script("GET", "/v1/health/service/", {.status = 500, .body = "down"});
  auto failed = c->GetService("kms", "", nullptr, "a");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "Unexpected response code: 500 (down)");
}

// Runs `call` on a thread; false when it has not returned within the guard (the agent is then
// stopped so that the thread can end).
bool ReturnsWithinGuard(FakeAgent& agent, const std::function<void()>& call) {
  // All locals live until after the join, so the thread's references stay valid.
  std::mutex mu;
  std::condition_variable returned;
  bool done = false;
  std::thread t([&] {
    call();
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    returned.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waits up to the guard; the predicate guards against spurious wake-ups and a notify sent
    // before the wait starts.
    in_time = returned.wait_for(lock, kGuard, [&] { return done; });
  }
  // Stopping the agent makes the blocked call fail so the thread ends and the join below cannot
  // hang.
  if (!in_time) agent.Stop();
  t.join();
  return in_time;
}

TEST_F(ConsulTest, RegistrationStepEndsWithinItsTimeout) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.interval = "5s", .status = "passing"};
  struct Case {
    std::string name;
    std::chrono::milliseconds timeout;
    std::function<void(FakeAgent&)> fault;
    std::string want_error;  // part of the step's error
  };
  const std::vector<Case> cases = {
      {"the agent never answers the catalog query", std::chrono::milliseconds(300),
       [](FakeAgent& a) { a.Script("GET", "/v1/catalog/service/", {.status = 200, .hang = true}); },
       "/v1/catalog/service/kms\": request deadline exceeded"},
      // Each request is well inside the timeout; the three of the step together are not.
      {"every request slow, the step as a whole too long", std::chrono::milliseconds(600),
       [](FakeAgent& a) {
         a.AddInstance(Instance("b", "10.0.0.6", 9090));
         a.AddInstance(Instance("c", "10.0.0.7", 9090));
         a.SetDelay(std::chrono::milliseconds(250));
       },
       ": request deadline exceeded"},
  };
  for (const Case& cs : cases) {
    StartAgent({});
    // Set before Connect; ConnectClient makes a new client that takes the timeout from the
    // settings.
    settings_.registration_step_timeout = cs.timeout;
    std::unique_ptr<Consul> c = ConnectClient();
    cs.fault(*agent_);
    absl::Status s;
    EXPECT_TRUE(ReturnsWithinGuard(*agent_, [&] {
      s = c->RegisterAndRemoveDuplicates({own, check}, std::chrono::nanoseconds(0));
    })) << cs.name;
    EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded) << cs.name << ": " << s;
    EXPECT_THAT(std::string(s.message()), HasSubstr(cs.want_error)) << cs.name;
    // Zero instances when the catalog hangs; in the slow case the instances b and c remain and own
    // is absent.
    EXPECT_EQ(agent_->Instances().size(), cs.name == cases[0].name ? 0u : 2u) << cs.name;
    // Ends any request still held, so the next StartAgent can stop this agent.
    agent_->ReleaseHangs();
  }

  // A repeated step is bounded the same way: the loop reports it and goes on.
  StartAgent({});
  settings_.registration_step_timeout = std::chrono::milliseconds(300);
  std::unique_ptr<Consul> c = ConnectClient();
  const std::string catalog_url = "GET \"http://" + agent_->address() + "/v1/catalog/service/kms\"";
  Capture err(2);
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::milliseconds(20)).ok());
  // Only the first repeated catalog query hangs; the step after it works again and registers own.
  agent_->Script("GET", "/v1/catalog/service/", {.status = 200, .times = 1, .hang = true});
  agent_->RemoveInstance("own");
  // Two registrations: the first step's and one of a repetition after the hanging step ran out.
  EXPECT_TRUE(agent_->WaitFor(
      [](const auto& rs) {
        return std::count_if(rs.begin(), rs.end(), [](const RecordedRequest& r) {
                 return r.path == "/v1/agent/service/register";
               }) >= 2;
      },
      kGuard));
  c->StopReRegistration();
  // The repeated step that hung is printed with the URL and "request deadline exceeded".
  EXPECT_THAT(err.Text(), HasSubstr("error reregister service!! err=" + catalog_url +
                                    ": request deadline exceeded \n"));
  agent_->ReleaseHangs();
}

TEST_F(ConsulTest, StopReRegistrationAbandonsAStepInFlight) {
  const Service own = {.id = "own", .name = "kms", .port = 9090, .address = "10.0.0.5"};
  const HkSettings check = {.interval = "5s", .status = "passing"};
  std::atomic<int> reported{0};
  Surroundings s = NoEnvironment();
  s.registration_step_done = [&](const absl::Status&) { ++reported; };
  // The default step timeout (30 s) is beyond the guard: only the stop can end the step.
  std::unique_ptr<Consul> c = ConnectClient(std::move(s));
  Capture err(2);
  // The first step finds an empty catalog and asks no health query; every repetition asks one
  // for the own instance, and that one hangs.
  agent_->Script("GET", "/v1/health/service/", {.status = 200, .hang = true});
  // The first step finds an empty catalog and registers own without a health query, so it returns;
  // only the repetitions hang.
  ASSERT_TRUE(c->RegisterAndRemoveDuplicates({own, check}, std::chrono::milliseconds(20)).ok());
  ASSERT_TRUE(agent_->WaitFor(
      [](const auto& rs) {
        return std::any_of(rs.begin(), rs.end(), [](const RecordedRequest& r) {
          return r.path == "/v1/health/service/kms";
        });
      },
      kGuard));
  // Counted once the repetition is held, so only reports after this point could belong to the
  // abandoned step.
  const int before = reported.load();

  // StopReRegistration must return although the held health query would last up to 30 s.
  EXPECT_TRUE(ReturnsWithinGuard(*agent_, [&] { c->StopReRegistration(); }));
  // The abandoned step is neither printed nor reported; the client still serves its owner.
  EXPECT_THAT(err.Text(), Not(HasSubstr("error reregister service")));
  EXPECT_EQ(reported.load(), before);
  // Clears the hang script so the client's later requests are answered normally.
  agent_->ClearScripts();
  // The client still works after the stop: the catalog removal succeeds and the catalog is empty.
  EXPECT_TRUE(c->DeregisterService("fake-node", "own").ok());
  EXPECT_TRUE(agent_->Instances().empty());
  agent_->ReleaseHangs();
}

TEST_F(ConsulTest, RepliesAreBoundedAndErrorBodiesCut) {
  // Transport::kMaxReplyBytes, 16 MiB (16777216 bytes); the check below pins that value.
  const size_t limit = Transport::kMaxReplyBytes;
  ASSERT_EQ(limit, 16u << 20);
  std::string e_acute_600;
  // Two bytes per repetition: 600 repetitions make 1200 bytes, 511 make 1022.
  for (int i = 0; i < 600; ++i) e_acute_600 += "\xC3\xA9";
  std::string e_acute_511;
  for (int i = 0; i < 511; ++i) e_acute_511 += "\xC3\xA9";
  const std::string url = "GET \"http://" + agent_->address() + "/v1/catalog/service/kms\"";
  struct Case {
    std::string name;
    int status;
    std::string body;
    absl::StatusCode want_code;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {"error body of 1 KiB shown whole", 500, std::string(1024, 'x'), absl::StatusCode::kUnknown,
       "Unexpected response code: 500 (" + std::string(1024, 'x') + ")"},
      {"longer error body cut after trimming", 500, "  " + std::string(5000, 'y') + "\n",
       absl::StatusCode::kUnknown,
       "Unexpected response code: 500 (" + std::string(1024, 'y') + "... (truncated))"},
      {"the cut never splits a character", 403, "x" + e_acute_600, absl::StatusCode::kUnknown,
       "Unexpected response code: 403 (x" + e_acute_511 + "... (truncated))"},
      {"error body beyond the reply limit", 500, std::string(limit + 10, 'z'),
       absl::StatusCode::kUnknown,
       "Unexpected response code: 500 (" + std::string(1024, 'z') + "... (truncated))"},
      {"reply beyond the limit", 200, "[" + std::string(limit, ' ') + "]",
       absl::StatusCode::kResourceExhausted, url + ": reply exceeds the limit of 16777216 bytes"},
      {"reply of exactly the limit is read", 200, "[" + std::string(limit - 2, ' ') + "]",
       absl::StatusCode::kOk, ""},
  };
  std::unique_ptr<Consul> c = ConnectClient();
  for (const Case& cs : cases) {
    agent_->ClearScripts();
    // The scripts are cleared in each case, so this reply is the only one the catalog query gets.
    agent_->Script("GET", "/v1/catalog/service/", {.status = cs.status, .body = cs.body});
    auto got = c->GetService("kms", "");
    EXPECT_EQ(got.status().code(), cs.want_code) << cs.name;
    EXPECT_EQ(got.status().message(), cs.want_message) << cs.name;
  }
}

TEST_F(ConsulTest, UnconnectedClientRefusesWork) {
  std::unique_ptr<Consul> c = New(settings_, log_, NoEnvironment());
  // Without Connect every operation fails with kFailedPrecondition, and nothing is sent.
  EXPECT_EQ(c->GetService("kms", "").status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(c->DeregisterService("n", "id").code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(c->DeregisterLocalService("id").code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(agent_->Requests().empty());
}

}  // namespace
}  // namespace kms::consul
