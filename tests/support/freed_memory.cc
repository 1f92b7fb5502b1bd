/*
 * Replaces the global operator new and delete so that every freed C++ block can be searched.
 * FreedMemoryWatch publishes its text through an atomic pointer and resets the shared counter.
 * Each delete runs Inspect before free, until the watch's destructor clears the pointer.
 */
#include "tests/support/freed_memory.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kms::testing {
namespace {

std::atomic<const std::string*> watched{nullptr};
std::atomic<int> blocks_with_text{0};

void Inspect(void* p) {
  const std::string* text = watched.load(std::memory_order_acquire);
  if (p == nullptr || text == nullptr) return;
  // malloc_usable_size can exceed the size requested, so bytes past the object are searched too.
  if (::memmem(p, ::malloc_usable_size(p), text->data(), text->size()) != nullptr) {
    blocks_with_text.fetch_add(1);
  }
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::string text) : text_(std::move(text)) {
  blocks_with_text = 0;
  watched.store(&text_, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() { watched.store(nullptr, std::memory_order_release); }

int FreedMemoryWatch::Blocks() const { return blocks_with_text.load(); }

}  // namespace kms::testing

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
  kms::testing::Inspect(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  kms::testing::Inspect(p);
  std::free(p);
}
