// fake_consul: the tests' fake Consul agent as a program, for trying the service by hand or from
// scripts. Prints "port <n>" (or "unix <path>") on the first line, then one JSON line per request
// it receives; serves until SIGINT or SIGTERM. With --sync-ms it runs the agent's anti-entropy
// sync every that many milliseconds (a service registered through it and removed only from the
// catalog comes back), and on SIGHUP.
//
//   fake_consul [--unix PATH] [--token TOKEN] [--dc dc1,dc2] [--sync-ms N]
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nlohmann/json.hpp"
#include "pkg/consul/testing/fake_agent.h"

int main(int argc, char** argv) {
  kms::consul::testing::FakeAgentOptions options;
  long sync_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--unix") {
      options.unix_socket = value;
    } else if (flag == "--token") {
      options.required_token = value;
    } else if (flag == "--dc") {
      options.datacenters.clear();
      for (size_t start = 0; start <= value.size();) {
        size_t comma = value.find(',', start);
        options.datacenters.push_back(value.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (flag == "--sync-ms") {
      char* end = nullptr;
      sync_ms = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || sync_ms <= 0) {
        std::fprintf(stderr, "fake_consul: --sync-ms wants a positive number of milliseconds\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--unix PATH] [--token TOKEN] [--dc dc1,dc2] [--sync-ms N]\n",
                   argv[0]);
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--unix PATH] [--token TOKEN] [--dc dc1,dc2] [--sync-ms N]\n",
                 argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by the agent's threads

  auto agent = kms::consul::testing::FakeAgent::Start(options);
  if (!agent.ok()) {
    std::fprintf(stderr, "fake_consul: %s\n", std::string(agent.status().message()).c_str());
    return 1;
  }
  if (options.unix_socket.empty()) {
    std::printf("port %d\n", (*agent)->port());
  } else {
    std::printf("unix %s\n", options.unix_socket.c_str());
  }
  std::fflush(stdout);
  (*agent)->OnRequest([](const kms::consul::testing::RecordedRequest& r) {
    nlohmann::json j = {{"method", r.method},
                        {"path", r.path},
                        {"query", r.raw_query},
                        {"headers", r.headers},
                        {"body", r.body}};
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  });

  for (;;) {
    int sig = 0;
    if (sync_ms > 0) {
      const timespec period{sync_ms / 1000, (sync_ms % 1000) * 1000000};
      sig = sigtimedwait(&set, nullptr, &period);
    } else {
      sigwait(&set, &sig);
    }
    if (sig == SIGINT || sig == SIGTERM) break;
    if (sig == SIGHUP || sig < 0) (*agent)->SyncAntiEntropy();
  }
  (*agent)->Stop();
  return 0;
}
