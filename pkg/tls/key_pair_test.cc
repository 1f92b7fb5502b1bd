// Reading a key pair from files: the key file's bytes leave no copy behind in freed memory, and
// the files' errors name them.
#include "pkg/tls/key_pair.h"

#include <string>

#include "gtest/gtest.h"
#include "pkg/tls/testing/test_pki.h"
#include "tests/support/freed_memory.h"
#include "tests/support/temp_dir.h"

namespace kms::tls {
namespace {

TEST(LoadX509KeyPairTest, TheKeyFileLeavesNoCopyInFreedMemory) {
  const testing::PemPair ca = testing::MakeCa("key pair test ca");
  const testing::PemPair leaf = testing::IssueCert(ca, "leaf", true);
  const kms::testing::TempDir dir;
  const std::string cert_file = dir.Write("cert.pem", leaf.cert);
  const std::string key_file = dir.Write("key.pem", leaf.key);
  // The first line of the key's base64 body: no other text of the test holds it.
  const size_t body = leaf.key.find('\n') + 1;
  const std::string line = leaf.key.substr(body, leaf.key.find('\n', body) - body);
  ASSERT_GE(line.size(), 40u);

  {
    // The watch sees a plain copy freed unwiped.
    const kms::testing::FreedMemoryWatch watch(line);
    {
      const std::string copy = leaf.key;
      asm volatile("" : : "g"(copy.data()) : "memory");  // the copy is made, not optimized away
    }
    EXPECT_GT(watch.Blocks(), 0) << "the watch does not see freed blocks";
  }
  const kms::testing::FreedMemoryWatch watch(line);
  {
    absl::StatusOr<KeyPair> pair = LoadX509KeyPair(cert_file, key_file);
    EXPECT_TRUE(pair.ok()) << pair.status();
  }
  EXPECT_EQ(watch.Blocks(), 0) << "a copy of the key was freed without being wiped";
}

// The key file is read as before: the same errors for a file that cannot be read.
TEST(LoadX509KeyPairTest, KeyFileErrorsNameTheFile) {
  const testing::PemPair ca = testing::MakeCa("key pair test ca");
  const testing::PemPair leaf = testing::IssueCert(ca, "leaf", true);
  const kms::testing::TempDir dir;
  const std::string cert_file = dir.Write("cert.pem", leaf.cert);
  EXPECT_EQ(LoadX509KeyPair(cert_file, dir.Path("missing.pem")).status().message(),
            "open " + dir.Path("missing.pem") + ": no such file or directory");
  EXPECT_EQ(LoadX509KeyPair(cert_file, dir.path()).status().message(),
            "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace kms::tls
