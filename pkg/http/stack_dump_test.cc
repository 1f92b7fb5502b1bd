#include "pkg/http/stack_dump.h"

#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PanicRecoverTest, StackDumpIsCut) {
  for (size_t limit : {size_t{0}, size_t{10}, size_t{4096}}) {
    SCOPED_TRACE(limit);
    const std::string dump = StackDump(limit);
    EXPECT_LE(dump.size(), limit);
  }
  // With room, it names the calling thread and lists the others.
  std::thread other([] {});
  const std::string dump = StackDump(1 << 20);
  other.join();
  EXPECT_THAT(dump, StartsWith("thread "));
  EXPECT_THAT(dump, HasSubstr("(recovering):\n  #0 "));
}

}  // namespace
}  // namespace kms::http
