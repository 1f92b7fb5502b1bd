#include "pkg/files/read_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "pkg/files/fifo_releaser.h"
#include "tests/support/temp_dir.h"

namespace kms::files {
namespace {

TEST(ReadFileTest, ContentOrGoStyleError) {
  const kms::testing::TempDir temp("read_file_test.");
  const std::string& dir = temp.path();
  const std::string file = temp.Write("ca.pem", "0123456789");
  // Larger than the first read buffer, so the content crosses buffer growth.
  std::string big(100'003, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string big_file = temp.Write("big.yaml", big);
  // A pipe nobody writes to: opening it for reading the usual way waits for a writer forever.
  auto fifo = std::make_unique<testing::FifoReleaser>(dir + "/fifo.pem");
  ASSERT_TRUE(fifo->ok());
  const std::string socket_path = dir + "/agent.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket_path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  struct Case {
    std::string name;
    std::string path;
    std::size_t max;
    bool ok;
    std::string want;  // content, or the error text
  };
  const Case cases[] = {
      {"whole file", file, kDefaultMaxFileSize, true, "0123456789"},
      {"exactly at the bound", file, 10, true, "0123456789"},
      {"over the bound", file, 9, false, "read " + file + ": file too large"},
      {"empty bound", file, 0, false, "read " + file + ": file too large"},
      {"large file", big_file, kDefaultMaxFileSize, true, big},
      {"large file at the bound", big_file, big.size(), true, big},
      {"large file one over", big_file, big.size() - 1, false,
       "read " + big_file + ": file too large"},
      {"bound at a buffer size", big_file, 64 << 10, false,
       "read " + big_file + ": file too large"},
      {"null device reads empty", "/dev/null", kDefaultMaxFileSize, true, ""},
      {"endless device", "/dev/zero", 1 << 20, false,
       "open /dev/zero: not a regular file (character device)"},
      {"named pipe", fifo->path(), kDefaultMaxFileSize, false,
       "open " + fifo->path() + ": not a regular file (named pipe)"},
      {"socket", socket_path, kDefaultMaxFileSize, false,
       "open " + socket_path + ": not a regular file (socket)"},
      {"missing", dir + "/nope", kDefaultMaxFileSize, false,
       "open " + dir + "/nope: no such file or directory"},
      {"directory", dir, kDefaultMaxFileSize, false, "read " + dir + ": is a directory"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> got = ReadFile(c.path, c.max);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.status();
    EXPECT_EQ(c.ok ? *got : std::string(got.status().message()), c.want) << c.name;

    // The secret variant reads the same and empties its output on failure.
    secret::SecretString secret_got = "stale";
    absl::Status status = ReadSecretFile(c.path, c.max, secret_got);
    ASSERT_EQ(status.ok(), c.ok) << c.name << ": " << status;
    EXPECT_EQ(
        c.ok ? std::string(secret_got.data(), secret_got.size()) : std::string(status.message()),
        c.want)
        << c.name;
    if (!c.ok) {
      EXPECT_TRUE(secret_got.empty()) << c.name;
    }
  }
  ::close(sock);
  fifo.reset();
}

// The peak resident memory of this process so far, in KiB.
long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A file far over the bound (a key swapped for a sparse file of gigabytes) is refused by its
// size, before a byte of it is read or buffered.
TEST(ReadFileTest, OversizedFileRefusedWithoutReading) {
  const kms::testing::TempDir temp("read_file_test.");
  const std::string path = temp.Write("key.pem", "x");
  std::filesystem::resize_file(path, std::uintmax_t{2} << 30);
  const long before = PeakRssKib();
  ASSERT_GT(before, 0);
  constexpr std::size_t kBound = 256 << 20;
  absl::StatusOr<std::string> got = ReadFile(path, kBound);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "read " + path + ": file too large");
  secret::SecretString secret_got;
  absl::Status status = ReadSecretFile(path, kBound, secret_got);
  EXPECT_EQ(status.message(), "read " + path + ": file too large");
  // Reading up to the bound first would have raised the peak by hundreds of MiB.
  EXPECT_LT(PeakRssKib() - before, 4 << 10);
}

}  // namespace
}  // namespace kms::files
