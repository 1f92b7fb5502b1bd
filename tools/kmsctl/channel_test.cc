// kmsctl's channel: the client key read for mutual TLS leaves no copy behind in freed memory.
#include "tools/kmsctl/channel.h"

#include <string>

#include "gtest/gtest.h"
#include "pkg/tls/testing/test_pki.h"
#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"

namespace kms::kmsctl {
namespace {

TEST(NewChannelTest, TheClientKeyLeavesNoCopyInFreedMemory) {
  const tls::testing::PemPair ca = tls::testing::MakeCa("kmsctl test ca");
  const tls::testing::PemPair client = tls::testing::IssueCert(ca, "kmsctl", false);
  const kms::testing::TempDir dir;
  ConnectionOptions options;
  options.address = "127.0.0.1:1";  // never dialled: no call is made
  options.ca_file = dir.Write("ca.pem", ca.cert);
  options.cert_file = dir.Write("client.pem", client.cert);
  options.key_file = dir.Write("client.key", client.key);
  // The first line of the key's base64 body: no other text of the test holds it.
  const size_t body = client.key.find('\n') + 1;
  const std::string line = client.key.substr(body, client.key.find('\n', body) - body);
  ASSERT_GE(line.size(), 40u);

  const kms::testing::FreedMemoryWatch watch(line);
  {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = NewChannel(options);
    ASSERT_TRUE(channel.ok()) << channel.status();
  }
  EXPECT_EQ(watch.Blocks(), 0) << "a copy of the key was freed without being wiped";
}

}  // namespace
}  // namespace kms::kmsctl
