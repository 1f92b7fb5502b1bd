// The records of the Consul client: connection settings, a service instance, its health check,
// what registration takes, and one instance as read back from the catalog. Plain values; a
// record is safe to read from any number of threads while nobody writes it.
#ifndef KMS_PKG_CONSUL_RECORDS_H_
#define KMS_PKG_CONSUL_RECORDS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kms::consul {

// Connection settings. The client keeps a reference and never writes to it.
struct Settings {
  // "host:port" of the agent's HTTP API, optionally prefixed "http://", "https://" or
  // "unix://" (then the rest is a socket path). Empty: CONSUL_HTTP_ADDR, else 127.0.0.1:8500.
  std::string address;
  // ACL token sent in "X-Consul-Token" only. Empty: CONSUL_HTTP_TOKEN, else the content of the
  // file CONSUL_HTTP_TOKEN_FILE names.
  std::string token;
  // Carried for the caller; no operation reads it.
  std::string data_center;
  // Switches verification of the agent's TLS certificate off.
  bool skip_tls_verify = false;
  // Repeats instance and health queries for every data centre of the cached list.
  bool allow_scrape_all_data_centers = false;
  // How old the cached data-centre list may grow; only whole seconds count.
  std::chrono::nanoseconds datacenter_list_update_interval{0};
  // How long one registration step (its catalog and health queries, removals and registration
  // together) may take before it fails with "request deadline exceeded": at start-up an agent
  // that stops answering then fails the start instead of holding it, and a repetition of the
  // step cannot stall the re-registration loop. Zero or less fails every step at once.
  std::chrono::nanoseconds registration_step_timeout = std::chrono::seconds(30);
};

// One service instance, as registered and as read back from the catalog.
struct Service {
  std::string id;
  std::string name;  // shared by all instances of a service
  int64_t port = 0;
  std::string address;
  std::string node;  // read back only: the Consul node holding the catalog entry
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;  // ordered: sent with its keys ascending
  std::string data_center;                  // read back only
};

// The one health check registered with a service. Durations are Consul duration texts ("5s"),
// passed through unchanged.
struct HkSettings {
  std::string name;
  std::string http;  // URL the agent fetches; empty for none
  std::string tcp;   // "host:port" the agent connects to; empty for none
  std::string timeout;
  std::string interval;
  std::string deregister_after;  // empty: never removed for staying critical
  bool skip_tls_verify = false;  // the agent skips verifying an HTTPS check target
  std::string status;            // initial status, e.g. "passing"
};

// What registration takes. Both records are only read; registration copies what it keeps.
struct ServiceSettings {
  const consul::Service& service;
  const consul::HkSettings& health_check;
};

// One instance of a GetService result: the service's fields as its own, plus the status of the
// instance's own check ("service:" + ID), empty when the agent reports no such check.
struct CatalogService : Service {
  std::string health;
};

// Query parameters a caller may add to the catalog query.
struct QueryOptions {
  std::string datacenter;  // sent as "dc" when not empty
};

// "[a b c]": the items between square brackets, separated by blanks.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_RECORDS_H_
