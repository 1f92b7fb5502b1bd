// Memory for secrets (master secrets, peppers, configuration text that holds them): every heap
// buffer is overwritten with zeros before it is freed, also when a container grows and moves
// its content to a larger buffer. Stateless; safe from any thread.
#ifndef KMS_PKG_SECRET_WIPING_ALLOCATOR_H_
#define KMS_PKG_SECRET_WIPING_ALLOCATOR_H_

#include <string.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kms::secret {

// An allocator that zeroes memory before handing it back. All instances are equal, so a moved
// container takes its source's buffer over instead of copying it.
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

// A std::string whose heap buffers are wiped when freed. A string short enough to live inside
// the object itself is not covered; its owner wipes it.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Bytes always kept on the heap and wiped when freed: unlike SecretString no copy ever sits
// inside the object, and a moved-from SecretBytes is left empty.
using SecretBytes = std::vector<char, WipingAllocator<char>>;

}  // namespace kms::secret

#endif  // KMS_PKG_SECRET_WIPING_ALLOCATOR_H_
