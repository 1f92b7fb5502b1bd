// Text that is a secret (a master secret, a pepper) kept only in locked pages (locked_pages.h):
// never written to swap, left out of core dumps, wiped when freed or replaced. Unlike a
// std::string it never holds its text inside the object itself, so a copy of the object on the
// stack or in another record carries no byte of the secret; copying the value deep-copies it
// into pages of its own.
//
// A value type with the few text operations settings need. Like std::string it is safe to read
// from many threads at once and must not be written while read.
#ifndef KMS_PKG_SECRET_LOCKED_STRING_H_
#define KMS_PKG_SECRET_LOCKED_STRING_H_

#include <cstddef>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/secret/locked_pages.h"

namespace kms::secret {

class LockedString {
 public:
  LockedString() = default;
  explicit LockedString(std::string_view text) { assign(text); }
  LockedString(const LockedString& other) { assign(other.view()); }
  LockedString& operator=(const LockedString& other);
  // The moved-from string is left empty.
  LockedString(LockedString&& other) noexcept;
  LockedString& operator=(LockedString&& other) noexcept;
  LockedString& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~LockedString() = default;

  // Replaces the text. `text` may not point into this string.
  void assign(std::string_view text);
  // Sets the size to `n`, keeping the first bytes; bytes added are zero. Grows into new pages
  // and wipes the old ones.
  void resize(std::size_t n);
  // Wipes the text; the pages stay for the next one.
  void clear() { resize(0); }

  char* data() { return pages_.data(); }
  const char* data() const { return pages_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {pages_.data(), size_}; }
  // A view copies nothing, so it may be handed to what only reads the text.
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design

  // OK when the text's pages are locked and left out of core dumps (or it has none); otherwise
  // what the kernel refused (LockedPages::Protection).
  absl::Status Protection() const { return pages_.Protection(); }

  friend bool operator==(const LockedString& a, std::string_view b) { return a.view() == b; }

 private:
  LockedPages pages_;
  std::size_t size_ = 0;
};

}  // namespace kms::secret

#endif  // KMS_PKG_SECRET_LOCKED_STRING_H_
