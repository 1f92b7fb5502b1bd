#include "pkg/secret/wiping_allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace {

// While armed, the sized operator delete below counts the freed blocks that still hold
// kMarker, so a test sees what a container leaves behind in memory it hands back.
constexpr std::string_view kMarker = "S3cr3t-M4rk3r";
bool armed = false;
int freed_with_marker = 0;

}  // namespace

// Allocation through malloc as well, so that the pairs match under sanitizers and memory
// checkers that replace the default operator new with one of their own. Not inlined: the
// compiler would then take the memory for malloc's and the sized delete below for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

// Containers free through the sized form; the block is scanned before it goes back to malloc.
void operator delete(void* p, std::size_t n) noexcept {
  if (armed && p != nullptr && n >= kMarker.size() &&
      std::string_view(static_cast<const char*>(p), n).find(kMarker) != std::string_view::npos) {
    ++freed_with_marker;
  }
  std::free(p);
}

// The unsized form, replaced together with the sized one.
void operator delete(void* p) noexcept { std::free(p); }

namespace kms::secret {
namespace {

// Fills `s` with the marker again and again, so that it grows through several buffers.
template <typename String>
void GrowWithMarker(String& s) {
  for (int i = 0; i < 200; ++i) s.append(kMarker.data(), kMarker.size());
}

class WipingAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A memory checker (valgrind) puts its own operator delete in place of the one above, and
    // then nothing here can see freed memory.
    armed = true;
    freed_with_marker = 0;
    void* probe = ::operator new(kMarker.size());
    std::memcpy(probe, kMarker.data(), kMarker.size());
    ::operator delete(probe, kMarker.size());
    if (freed_with_marker == 0) {
      armed = false;
      GTEST_SKIP() << "operator delete is replaced by a memory checker";
    }
    freed_with_marker = 0;
  }
  void TearDown() override { armed = false; }
};

TEST_F(WipingAllocatorTest, PlainStringLeavesTheSecretInFreedMemory) {
  // The control: without the allocator the scan does find the marker.
  {
    std::string s;
    GrowWithMarker(s);
  }
  armed = false;
  EXPECT_GT(freed_with_marker, 0);
}

TEST_F(WipingAllocatorTest, SecretStringWipesEveryBufferItFrees) {
  {
    SecretString s;
    GrowWithMarker(s);
    SecretString moved = std::move(s);
    moved.resize(moved.size() / 2);
    moved.shrink_to_fit();
  }
  armed = false;
  EXPECT_EQ(freed_with_marker, 0);
}

TEST_F(WipingAllocatorTest, SecretBytesWipesAndMovesLeaveNothingBehind) {
  {
    SecretBytes a;
    for (int i = 0; i < 200; ++i) a.insert(a.end(), kMarker.begin(), kMarker.end());
    SecretBytes b = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the guarantee under test
    SecretBytes c(kMarker.begin(), kMarker.end());
    c = std::move(b);        // c's own buffer is freed here
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.size(), 200 * kMarker.size());
  }
  armed = false;
  EXPECT_EQ(freed_with_marker, 0);
}

}  // namespace
}  // namespace kms::secret
