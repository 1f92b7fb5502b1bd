// Strings for text that may hold secrets (the configuration file's content, parsed scalars):
// every heap buffer is wiped before it is freed, also when the string grows. A string short
// enough to live inside the object itself is not covered; its owner wipes it. Stateless;
// safe from any thread.
#ifndef KMS_CONFIGS_SECRET_STRING_H_
#define KMS_CONFIGS_SECRET_STRING_H_

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kms::configs {

// An allocator that zeroes memory before handing it back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A std::string whose heap buffers are wiped when freed.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace kms::configs

#endif  // KMS_CONFIGS_SECRET_STRING_H_
