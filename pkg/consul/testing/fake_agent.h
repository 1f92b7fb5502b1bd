// A fake Consul agent for tests: a small HTTP/1.1 server on 127.0.0.1 (a free port) or on a
// Unix socket that answers the endpoints the client calls with the documented request and reply
// shapes, keeps a catalog in memory, records every request it receives, and can be scripted to
// fail, to hang, to hang up, to answer slowly, or to lose an instance.
//
// Like a real agent it keeps the services registered through it in a local state of its own
// and models anti-entropy: a catalog removal of such a service holds only until the next sync,
// which puts it back (and drops catalog entries of its node it does not hold). The sync runs
// only when a test calls SyncAntiEntropy, so tests stay deterministic.
//
// Endpoints: GET /v1/catalog/datacenters, GET /v1/catalog/service/<name> (dc, tag),
// GET /v1/health/service/<name> (filter Checks.ServiceID==<literal>, dc),
// PUT /v1/agent/service/register (replace-existing-checks), GET /v1/agent/services,
// PUT /v1/agent/service/deregister/<id> (404 for an ID it does not hold), PUT
// /v1/catalog/deregister. Other paths get 404, other methods 405. Without TLS settings a
// connection that opens with a TLS handshake is recorded with the method "TLS" and closed.
//
// Threads: one accept thread and one thread per connection, all joined by Stop. Every method
// may be called from any thread.
#ifndef KMS_PKG_CONSUL_TESTING_FAKE_AGENT_H_
#define KMS_PKG_CONSUL_TESTING_FAKE_AGENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"

struct ssl_ctx_st;

namespace kms::consul::testing {

// One request as received.
struct RecordedRequest {
  std::string method;
  std::string path;                            // as sent, still escaped
  std::string raw_query;                       // as sent
  std::map<std::string, std::string> query;    // decoded; the first value of each name
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer_common_name;  // over TLS: the client certificate's CN, when one was shown
};

// One check of an instance.
struct FakeCheck {
  std::string check_id;
  std::string name;
  std::string status;
  std::string service_id;
};

// One catalog entry.
struct FakeInstance {
  std::string node = "fake-node";
  std::string datacenter = "dc1";
  std::string id;
  std::string name;
  std::string address;
  int64_t port = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::vector<FakeCheck> checks;
  bool has_health_entry = true;  // false: the health query does not list it
  std::string register_body;     // the body that registered it, when registered over the API
};

// A scripted reply that replaces the normal one.
struct ScriptedReply {
  int status = 500;
  std::string body;
  int times = -1;      // how many requests it answers; -1 for all
  bool hang = false;   // hold the request unanswered until ReleaseHangs or Stop
  bool close = false;  // close the connection at once, without a reply
};

struct FakeAgentOptions {
  std::string unix_socket;                         // listen here instead of on 127.0.0.1
  std::vector<std::string> datacenters = {"dc1"};  // the first is the agent's own
  std::string node = "fake-node";                  // node that registrations land on
  std::string required_token;                      // when set, other tokens get 403 "ACL not found"
  // When set, serve HTTPS with this certificate and key; a failed handshake is recorded with
  // the method "TLS handshake failed".
  std::string tls_cert_pem;
  std::string tls_key_pem;
  std::string client_ca_pem;  // over TLS: require a client certificate signed by this CA
};

class FakeAgent {
 public:
  // Listens and serves on threads of its own.
  static absl::StatusOr<std::unique_ptr<FakeAgent>> Start(FakeAgentOptions options = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Closes the listener and every connection (hanging requests are dropped), joins the threads.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>", or "unix://<path>".
  std::string address() const;

  // Adds a catalog entry; with `held_by_agent` the agent holds it as if registered through it
  // (on its own node), so only its deregistration endpoint removes it for good.
  void AddInstance(FakeInstance instance, bool held_by_agent = false);
  // Removes the instance with `id` from the catalog and the agent's local state (as the agent
  // does after a check stayed critical).
  bool RemoveInstance(const std::string& id);
  // The catalog.
  std::vector<FakeInstance> Instances() const;
  // The services the agent holds (registered through it).
  std::vector<FakeInstance> LocalServices() const;
  // One anti-entropy sync: every service the agent holds is back in the catalog, and entries of
  // the agent's node it does not hold are gone.
  void SyncAntiEntropy();

  // Requests whose method equals `method` and whose path starts with `path_prefix` (and whose
  // "dc" equals `dc`, when given) get `reply`. The latest matching script wins.
  void Script(const std::string& method, const std::string& path_prefix, ScriptedReply reply,
              const std::string& dc = "");
  void ClearScripts();
  // Lets hanging requests go: their connections are closed without a reply.
  void ReleaseHangs();
  // Every request from now on is recorded at once but acted on and answered only `delay` later
  // (or dropped by Stop), as by an overloaded agent. Zero restores prompt answers.
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const;
  // Waits until `done(requests)` holds or `timeout` passes; returns whether it held. `done` runs
  // under the agent's lock and must not call back into the agent.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Optional observer called with each recorded request (e.g. to print it).
  void OnRequest(std::function<void(const RecordedRequest&)> observer);

 private:
  struct Reply {
    int status;
    std::string body;
    bool hang = false;
    bool close = false;
  };
  struct Rule {
    std::string method, path_prefix, dc;
    ScriptedReply reply;
  };

  explicit FakeAgent(FakeAgentOptions options) : options_(std::move(options)) {}
  absl::Status SetUpTls();
  void AcceptLoop();
  void ServeConnection(int fd);
  Reply handle(const RecordedRequest& r);
  Reply route(const RecordedRequest& r);
  Reply HandleCatalogService(const RecordedRequest& r, const std::string& name);
  Reply HandleHealthService(const RecordedRequest& r, const std::string& name);
  Reply HandleRegisterService(const RecordedRequest& r);
  Reply HandleAgentServices();
  Reply HandleAgentDeregister(const std::string& id);
  Reply deregister(const RecordedRequest& r);
  std::string DcOf(const RecordedRequest& r) const;

  const FakeAgentOptions options_;
  ssl_ctx_st* tls_ = nullptr;  // server context when serving HTTPS
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::chrono::milliseconds delay_{0};
  std::vector<FakeInstance> instances_;  // the catalog
  std::vector<FakeInstance> local_;      // the agent's own services, on options_.node
  std::vector<Rule> rules_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;
  int connections_ = 0;
  std::atomic<int64_t> index_{10};
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
};

// The address of an agent started and stopped again: nothing listens there, so a client sent
// there fails to connect (as long as the port is not taken again meanwhile).
absl::StatusOr<std::string> StoppedAgentAddress();

// Decodes a form-encoded query ("a=1&b=x+y") into the first value of each name.
std::map<std::string, std::string> DecodeQuery(const std::string& raw);

}  // namespace kms::consul::testing

#endif  // KMS_PKG_CONSUL_TESTING_FAKE_AGENT_H_
