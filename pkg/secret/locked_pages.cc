/*
 * Maps anonymous pages, then tries mlock and MADV_DONTDUMP on them. Each refusal is recorded as
 * its errno instead of throwing, and Protection reports it later. Release wipes, unlocks and
 * unmaps the pages. Moves hand all four fields over and zero the source, so exactly one object
 * releases a mapping.
 */
#include "pkg/secret/locked_pages.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "pkg/errors/errors.h"

namespace kms::secret {
namespace {

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // Falls back to 4096 when sysconf reports no page size.
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

LockedPages::LockedPages(std::size_t size) {
  if (size == 0) return;
  const std::size_t page = PageSize();
  // Keeps size + page - 1 below from overflowing size_t.
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  // Rounds up to whole pages: with 4096-byte pages, 100 becomes 4096 and 4097 becomes 8192.
  const std::size_t mapped = (size + page - 1) / page * page;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  size_ = mapped;
  // Fresh anonymous pages are zero and not yet in memory; locking faults them in, so the secret
  // never lands on a page that could be swapped out before the lock.
  if (::mlock(data_, size_) != 0) lock_error_ = errno;
  if (::madvise(data_, size_, MADV_DONTDUMP) != 0) dont_dump_error_ = errno;
}

LockedPages::LockedPages(LockedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      lock_error_(std::exchange(other.lock_error_, 0)),
      dont_dump_error_(std::exchange(other.dont_dump_error_, 0)) {}

LockedPages& LockedPages::operator=(LockedPages&& other) noexcept {
  if (this != &other) {
    // The current pages are wiped and unmapped before the source's pages are taken over; otherwise
    // they would leak unwiped.
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    lock_error_ = std::exchange(other.lock_error_, 0);
    dont_dump_error_ = std::exchange(other.dont_dump_error_, 0);
  }
  return *this;
}

LockedPages::~LockedPages() { Release(); }

void LockedPages::Release() {
  if (data_ == nullptr) return;
  ::explicit_bzero(data_, size_);
  // munlock only runs when mlock succeeded, because a failed lock left nothing to undo.
  if (lock_error_ == 0) ::munlock(data_, size_);
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

absl::Status LockedPages::Protection() const {
  if (data_ == nullptr) return absl::OkStatus();
  // Only the first refusal is reported, with the lock checked before the dump advice.
  if (lock_error_ != 0) return errors::OpError("mlock", lock_error_);
  if (dont_dump_error_ != 0) return errors::OpError("madvise MADV_DONTDUMP", dont_dump_error_);
  return absl::OkStatus();
}

}  // namespace kms::secret
