/*
 * Puts its own malloc family in front of glibc's: each entry point that makes a new block passes
 * through Note and then goes on to the matching __libc_ function. The flag and the counter are
 * atomics that all threads share. Turning counting on does not reset the counter, so a caller
 * measures a stretch by the difference of two readings.
 */
#include "bench/support/allocation_count.h"

#include <atomic>
#include <cstddef>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

namespace pcs::bench {
namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

inline void Note() {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void CountAllocations(bool on) { counting.store(on); }
uint64_t AllocationsCounted() { return allocations.load(); }

}  // namespace pcs::bench

extern "C" {

void* malloc(size_t size) noexcept {
  pcs::bench::Note();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  pcs::bench::Note();
  return __libc_calloc(count, size);
}

void* realloc(void* memory, size_t size) noexcept {
  // Resizing an existing block is not counted; realloc(nullptr, n) acts as malloc(n) and is.
  if (memory == nullptr) pcs::bench::Note();
  return __libc_realloc(memory, size);
}

void free(void* memory) noexcept { __libc_free(memory); }

void* memalign(size_t alignment, size_t size) noexcept {
  pcs::bench::Note();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  pcs::bench::Note();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  pcs::bench::Note();
  void* memory = __libc_memalign(alignment, size);
  // The error comes back as the return value and *result stays untouched; a null for size 0 counts
  // as success.
  if (memory == nullptr && size != 0) return 12;  // ENOMEM
  *result = memory;
  return 0;
}

}  // extern "C"
