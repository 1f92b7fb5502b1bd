/*
 * Keeps size_ bytes of text at the front of pages_, which may hold more. resize grows by mapping
 * new pages and copying, and shrinks by wiping the cut-off tail. assign and copying build on
 * resize.
 */
#include "pkg/secret/locked_string.h"

#include <string.h>

#include <cstring>
#include <utility>

namespace kms::secret {

LockedString& LockedString::operator=(const LockedString& other) {
  if (this != &other) assign(other.view());
  return *this;
}

LockedString::LockedString(LockedString&& other) noexcept
    : pages_(std::move(other.pages_)), size_(std::exchange(other.size_, 0)) {}

LockedString& LockedString::operator=(LockedString&& other) noexcept {
  if (this != &other) {
    pages_ = std::move(other.pages_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void LockedString::assign(std::string_view text) {
  // Wiping the old text first leaves no old byte behind a shorter replacement, and growth then
  // copies nothing.
  resize(0);
  resize(text.size());
  if (!text.empty()) std::memcpy(pages_.data(), text.data(), text.size());
}

void LockedString::resize(std::size_t n) {
  // Growth is compared against the pages' size, not size_, so text that still fits reuses its
  // pages; the bytes past size_ are already zero.
  if (n > pages_.size()) {
    LockedPages grown(n);
    if (size_ > 0) std::memcpy(grown.data(), pages_.data(), size_);
    pages_ = std::move(grown);  // the old pages are wiped as they go
  } else if (n < size_) {
    ::explicit_bzero(pages_.data() + n, size_ - n);
  }
  size_ = n;
}

}  // namespace kms::secret
