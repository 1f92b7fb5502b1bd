// Locked pages and the text kept in them, the environment block and the dumpable flag, checked
// where the kernel shows them: this process's /proc/self/smaps and /proc/self/environ.
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/secret/environment.h"
#include "pkg/secret/locked_pages.h"
#include "pkg/secret/locked_string.h"
#include "pkg/secret/process_dumpable.h"
#include "tests/support/process_memory.h"

namespace {

using kms::secret::LockedPages;
using kms::secret::LockedString;
using ::testing::Contains;

constexpr std::string_view kSecret = "locked-memory-test-secret-Qm7vX2";

// The VmFlags of the mapping that holds `p` in this process.
std::set<std::string> FlagsAt(const void* p) {
  absl::StatusOr<std::vector<kms::testing::Mapping>> maps = kms::testing::ReadMappings(getpid());
  EXPECT_TRUE(maps.ok()) << maps.status();
  if (!maps.ok()) return {};
  const kms::testing::Mapping* m =
      kms::testing::MappingAt(*maps, reinterpret_cast<std::uintptr_t>(p));
  return m != nullptr ? m->flags : std::set<std::string>{};
}

TEST(LockedPagesTest, WholeZeroedPagesLockedAndLeftOutOfDumps) {
  LockedPages pages(100);
  ASSERT_NE(pages.data(), nullptr);
  EXPECT_EQ(pages.size() % static_cast<size_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GE(pages.size(), 100u);
  for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages.data()[i], 0) << i;
  // As root the lock ignores RLIMIT_MEMLOCK; otherwise one page fits any limit but zero.
  ASSERT_TRUE(pages.Protection().ok()) << pages.Protection();
  EXPECT_THAT(FlagsAt(pages.data()), Contains("lo"));
  EXPECT_THAT(FlagsAt(pages.data()), Contains("dd"));

  LockedPages moved(std::move(pages));
  EXPECT_EQ(pages.data(), nullptr);
  EXPECT_EQ(pages.size(), 0u);
  EXPECT_TRUE(pages.Protection().ok());
  EXPECT_THAT(FlagsAt(moved.data()), Contains("lo"));

  EXPECT_EQ(LockedPages(0).data(), nullptr);
}

TEST(LockedStringTest, TextLivesOnlyInLockedPagesAndIsWipedWhenReplaced) {
  LockedString s(kSecret);
  EXPECT_EQ(s, kSecret);
  EXPECT_EQ(s.size(), kSecret.size());
  EXPECT_THAT(FlagsAt(s.data()), Contains("lo"));
  EXPECT_THAT(FlagsAt(s.data()), Contains("dd"));
  // No byte of the text sits inside the object itself.
  const std::string_view object(reinterpret_cast<const char*>(&s), sizeof(s));
  EXPECT_EQ(object.find(kSecret.substr(0, 8)), std::string_view::npos);

  // A copy has pages of its own; a move hands them over and leaves the source empty.
  LockedString copy = s;
  EXPECT_EQ(copy, kSecret);
  EXPECT_NE(copy.data(), s.data());
  const char* pages = s.data();
  LockedString moved = std::move(s);
  EXPECT_EQ(moved.data(), pages);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.view(), "");

  // Shrinking and clearing wipe what was cut off; growing keeps the text.
  moved.resize(6);
  EXPECT_EQ(moved, kSecret.substr(0, 6));
  EXPECT_EQ(std::string_view(moved.data() + 6, kSecret.size() - 6),
            std::string(kSecret.size() - 6, '\0'));
  moved.resize(10000);
  EXPECT_EQ(moved.view().substr(0, 6), kSecret.substr(0, 6));
  EXPECT_EQ(moved.size(), 10000u);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(std::string_view(moved.data(), 6), std::string(6, '\0'));

  copy = "other";
  EXPECT_EQ(copy, "other");
  copy = copy;
  EXPECT_EQ(copy, "other");
  LockedString empty;
  EXPECT_TRUE(empty.Protection().ok());
  EXPECT_EQ(empty.view(), "");
}

// The block /proc/self/environ shows: the kernel's copy of the environment at exec.
std::string EnvironBlock() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WipeEnvironmentValueTest, ValueOverwrittenWhereItLives) {
  ASSERT_EQ(setenv("KMS_WIPE_TEST_SECRET", std::string(kSecret).c_str(), 1), 0);
  ASSERT_EQ(setenv("KMS_WIPE_TEST_SECRET_FILE", "/run/secret", 1), 0);
  const char* value = getenv("KMS_WIPE_TEST_SECRET");
  ASSERT_NE(value, nullptr);
  const size_t length = std::strlen(value);

  EXPECT_TRUE(kms::secret::WipeEnvironmentValue("KMS_WIPE_TEST_SECRET"));
  // Set to the empty text, every byte of the value zero; a variable whose name merely begins
  // the same way is left alone.
  EXPECT_STREQ(getenv("KMS_WIPE_TEST_SECRET"), "");
  EXPECT_EQ(std::string_view(value, length), std::string(length, '\0'));
  EXPECT_STREQ(getenv("KMS_WIPE_TEST_SECRET_FILE"), "/run/secret");
  EXPECT_FALSE(kms::secret::WipeEnvironmentValue("KMS_WIPE_TEST_SECRET"));
  EXPECT_FALSE(kms::secret::WipeEnvironmentValue("KMS_WIPE_TEST_UNSET"));
  unsetenv("KMS_WIPE_TEST_SECRET");
  unsetenv("KMS_WIPE_TEST_SECRET_FILE");
}

TEST(WipeEnvironmentValueTest, TheKernelsBlockNoLongerShowsTheValue) {
  // The block of a fresh process is the one /proc shows; a child started with the variable
  // wipes it and reports what its /proc/self/environ then holds.
  const std::string self = "/proc/self/exe";
  if (getenv("KMS_WIPE_TEST_CHILD") != nullptr) {
    kms::secret::WipeEnvironmentValue("KMS_WIPE_TEST_IN_BLOCK");
    const std::string block = EnvironBlock();
    std::_Exit(block.find(kSecret) == std::string::npos &&
                       block.find("KMS_WIPE_TEST_IN_BLOCK=") != std::string::npos
                   ? 0
                   : 1);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string secret = "KMS_WIPE_TEST_IN_BLOCK=" + std::string(kSecret);
    char* const argv[] = {
        const_cast<char*>(self.c_str()),
        const_cast<char*>(
            "--gtest_filter=WipeEnvironmentValueTest.TheKernelsBlockNoLongerShowsTheValue"),
        nullptr};
    char* const envp[] = {const_cast<char*>("KMS_WIPE_TEST_CHILD=1"),
                          const_cast<char*>(secret.c_str()), nullptr};
    execve(self.c_str(), argv, envp);
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's /proc/self/environ still shows the value";
}

TEST(MakeProcessNonDumpableTest, ClearsTheFlag) {
  // In a child: the flag is process-wide and this test process should stay as it is.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool ok = kms::secret::MakeProcessNonDumpable().ok() && prctl(PR_GET_DUMPABLE) == 0;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 1);
}

}  // namespace
