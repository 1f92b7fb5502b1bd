// A libcurl handle that cannot be made fails the request under the name of the call that failed.
// This binary is linked with --wrap=curl_multi_init and --wrap=curl_easy_init, so a test can make
// either return null the way libcurl does when it runs out of memory.
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/consul/transport.h"

namespace {

std::atomic<bool> fail_multi_init{false};
std::atomic<bool> fail_easy_init{false};

}  // namespace

extern "C" {
CURLM* __real_curl_multi_init(void);
CURL* __real_curl_easy_init(void);

CURLM* __wrap_curl_multi_init(void) {
  return fail_multi_init.load() ? nullptr : __real_curl_multi_init();
}
CURL* __wrap_curl_easy_init(void) {
  return fail_easy_init.load() ? nullptr : __real_curl_easy_init();
}
}

namespace kms::consul {
namespace {

TEST(TransportHandlesTest, AFailedInitIsReportedByItsName) {
  struct Case {
    std::string name;
    bool multi_fails, easy_fails;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"multi handle", true, false, "curl_multi_init failed"},
      {"easy handle", false, true, "curl_easy_init failed"},
      {"both", true, true, "curl_multi_init failed"},
  };
  Request request;
  request.method = "GET";
  request.path = "/v1/catalog/datacenters";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens there, and no connection is tried without handles.
    ConnectionConfig config;
    Target target;
    target.address = "127.0.0.1:1";
    absl::StatusOr<std::unique_ptr<Transport>> transport =
        Transport::New(config, target, ClientTlsMaterial{});
    ASSERT_TRUE(transport.ok()) << transport.status();
    fail_multi_init = c.multi_fails;
    fail_easy_init = c.easy_fails;
    absl::StatusOr<std::string> reply = (*transport)->Do(request);
    fail_multi_init = false;
    fail_easy_init = false;
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.status().code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(reply.status().message(), c.want);
    EXPECT_EQ((*transport)->IdleHandles(), 0u) << "no half-made handle is pooled";
  }
}

}  // namespace
}  // namespace kms::consul
