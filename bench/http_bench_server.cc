// Load target for bench/http.sh: the HTTP endpoint alone, on 127.0.0.1 with a port the OS
// picks, answering /ping for the instance identifier given as the only argument. Prints the
// usual start line on stdout and serves until killed.
#include <cstdio>
#include <string>

#include "configs/config.h"
#include "internal/app/http/server.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: %s SERVICE_NODE_ID\n", argv[0]);
    return 2;
  }
  kms::configs::Config cfg;
  cfg.service_node_id = argv[1];
  cfg.service_version = "1.2.3";
  cfg.http.host = "127.0.0.1";
  cfg.http.port = 0;
  auto server = kms::app::endpoint::NewHttpServer(cfg);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", std::string(server.status().message()).c_str());
    return 1;
  }
  const absl::Status s = (*server)->Start();
  std::fprintf(stderr, "%s\n", std::string(s.message()).c_str());
  return 1;
}
