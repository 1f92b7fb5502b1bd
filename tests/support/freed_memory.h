// Watching what the C++ code frees, for tests of secret handling: while a watch runs, every block
// released through operator delete is searched for a text (a line of a private key, say) that
// must never be left behind in freed memory. A program linked with this file (the library
// kms_freed_memory_watch) gets its global operator new and delete, which allocate with malloc and
// search before freeing. One watch at a time; blocks freed on any thread are searched.
#ifndef KMS_TESTS_SUPPORT_FREED_MEMORY_H_
#define KMS_TESTS_SUPPORT_FREED_MEMORY_H_

#include <string>

namespace kms::testing {

class FreedMemoryWatch {
 public:
  // Starts watching for `text`.
  explicit FreedMemoryWatch(std::string text);
  // Stops watching.
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // How many blocks freed since the watch began held the text.
  int Blocks() const;

 private:
  const std::string text_;
};

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_FREED_MEMORY_H_
