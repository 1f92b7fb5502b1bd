/*
 * Table test of ReadSecretValueFile. Each case file is written with a chosen mode in a fresh
 * temporary directory, then read into a LockedString preloaded with stale text. On success it
 * checks the value and its protection. On failure it checks the exact error text and that the
 * output was emptied.
 */
#include "pkg/files/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "pkg/files/fifo_releaser.h"

namespace kms::files {
namespace {

TEST(ReadSecretValueFileTest, Cases) {
  char dir_template[] = "/tmp/secret_file_test.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // Writes `content` to `name` with `mode` and returns the path.
  auto write = [&dir](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    // chmod after writing sets the exact mode, whatever umask the stream created the file under.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  const std::string at_bound(kMaxSecretFileSize, 's');
  const std::string value = write("value", "master-secret-value", 0600);
  // The link points at the 0600 value file, so the case reading it expects the target's content.
  ASSERT_EQ(::symlink(value.c_str(), (dir + "/link").c_str()), 0);
  // Should the read block in open on this pipe, the releaser opens its write end after the
  // deadline, so the test fails instead of hanging.
  auto fifo = std::make_unique<testing::FifoReleaser>(dir + "/fifo");
  ASSERT_TRUE(fifo->ok());

  struct Case {
    std::string name;
    std::string path;
    bool ok;
    std::string want;  // the value, or the error text
  };
  const Case cases[] = {
      {"owner-only file", value, true, "master-secret-value"},
      {"one trailing newline is no part of the value",
       write("newline", "pepper0123456789abcd\n", 0600), true, "pepper0123456789abcd"},
      {"only one newline goes", write("newlines", "v\n\n", 0600), true, "v\n"},
      {"a carriage return stays", write("crlf", "v\r\n", 0600), true, "v\r"},
      {"inner blanks stay", write("blanks", " a b \n", 0600), true, " a b "},
      {"Kubernetes' default mode", write("k8s", "v", 0644), true, "v"},
      {"read-only for all", write("ro", "v", 0444), true, "v"},
      {"owner read-only", write("ownerro", "v", 0400), true, "v"},
      {"symbolic link, as secret volumes use", dir + "/link", true, "master-secret-value"},
      {"exactly at the bound", write("bound", at_bound, 0600), true, at_bound},
      {"bound and a newline", write("boundnl", at_bound + "\n", 0600), false,
       "read " + dir + "/boundnl: file too large (at most 4096 bytes)"},
      {"too large", write("large", at_bound + "x", 0600), false,
       "read " + dir + "/large: file too large (at most 4096 bytes)"},
      {"missing", dir + "/missing", false, "open " + dir + "/missing: no such file or directory"},
      {"empty", write("empty", "", 0600), false, dir + "/empty: file is empty"},
      {"only a newline", write("nl", "\n", 0600), false, dir + "/nl: file is empty"},
      {"named pipe", dir + "/fifo", false,
       "open " + dir + "/fifo: not a regular file (named pipe)"},
      {"directory", dir, false, "read " + dir + ": is a directory"},
      {"null device, which everyone may write", "/dev/null", false,
       "/dev/null: writable by group or others (mode 0666): allow writing to the owner only"},
      {"group may write", write("gw", "v", 0660), false,
       dir + "/gw: writable by group or others (mode 0660): allow writing to the owner only"},
      {"others may write", write("ow", "v", 0602), false,
       dir + "/ow: writable by group or others (mode 0602): allow writing to the owner only"},
      {"everyone may write", write("aw", "v", 0666), false,
       dir + "/aw: writable by group or others (mode 0666): allow writing to the owner only"},
  };
  for (const Case& c : cases) {
    // The string is non-empty before the call, so each failure case shows whether the function
    // empties it.
    secret::LockedString out("left over from before");
    const absl::Status s = ReadSecretValueFile(c.path, out);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s;
      EXPECT_EQ(out.view(), c.want) << c.name;
      // Every successful read is also expected to leave the string reporting OK protection.
      EXPECT_TRUE(out.Protection().ok()) << c.name << ": " << out.Protection();
    } else {
      EXPECT_EQ(s.message(), c.want) << c.name;
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
  // Releasing the guard first stops and joins its thread and unlinks the pipe before the directory
  // is removed.
  fifo.reset();
  // Deletes the temporary directory together with every file the cases wrote.
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace kms::files
