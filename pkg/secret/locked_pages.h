// Memory for secrets that must stay out of swap and core dumps: whole pages mapped for one owner,
// locked in memory (mlock) and marked to be left out of core dumps (MADV_DONTDUMP), and wiped
// before they are unmapped. Where the kernel refuses either mark (a low RLIMIT_MEMLOCK, a kernel
// without the advice), the pages still serve and Protection() says what is missing, so the
// owner can warn instead of failing.
//
// A LockedPages is a plain owner, like a unique_ptr: movable, not copyable, used from one thread
// at a time.
#ifndef KMS_PKG_SECRET_LOCKED_PAGES_H_
#define KMS_PKG_SECRET_LOCKED_PAGES_H_

#include <cstddef>

#include "absl/status/status.h"

namespace kms::secret {

class LockedPages {
 public:
  // No pages.
  LockedPages() = default;
  // At least `size` bytes, zeroed, rounded up to whole pages; none for 0. Throws std::bad_alloc
  // when no pages can be mapped, as operator new does.
  explicit LockedPages(std::size_t size);
  LockedPages(LockedPages&& other) noexcept;
  LockedPages& operator=(LockedPages&& other) noexcept;
  LockedPages(const LockedPages&) = delete;
  LockedPages& operator=(const LockedPages&) = delete;
  // Wipes, unlocks and unmaps the pages.
  ~LockedPages();

  char* data() const { return data_; }
  // The usable bytes: whole pages.
  std::size_t size() const { return size_; }

  // OK when the pages are locked and left out of core dumps (or there are none); otherwise
  // the refused step, e.g. "mlock: cannot allocate memory".
  absl::Status Protection() const;

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  int lock_error_ = 0;       // errno of mlock, 0 when locked
  int dont_dump_error_ = 0;  // errno of madvise(MADV_DONTDUMP), 0 when applied
};

}  // namespace kms::secret

#endif  // KMS_PKG_SECRET_LOCKED_PAGES_H_
