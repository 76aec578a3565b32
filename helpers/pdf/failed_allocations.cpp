#include "pdf/failed_allocations.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// The C library's allocator under its own names, which stay its own whoever
// answers the public ones.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* old, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
void* __libc_valloc(std::size_t size) noexcept;
void* __libc_pvalloc(std::size_t size) noexcept;
}

namespace {

std::atomic<std::uint64_t> failures{0};

// `asked`: the call asked for memory (an allocation of nothing may
// rightly come back empty).
void* counted(void* memory, bool asked) noexcept {
  if (memory == nullptr && asked) failures.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

bool powerOfTwo(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

namespace sylvarin::pdf {

std::uint64_t failedAllocations() { return failures.load(std::memory_order_relaxed); }

}  // namespace sylvarin::pdf

// Exported from the program (see helpers/CMakeLists.txt), so that the shared
// libraries' calls come here.
extern "C" {

void* malloc(std::size_t size) noexcept { return counted(__libc_malloc(size), size != 0); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  return counted(__libc_calloc(count, size), count != 0 && size != 0);
}

// A size of zero frees and may answer nothing.
void* realloc(void* old, std::size_t size) noexcept { return counted(__libc_realloc(old, size), size != 0); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return counted(__libc_memalign(alignment, size), size != 0);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  if (!powerOfTwo(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return counted(__libc_memalign(alignment, size), size != 0);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || !powerOfTwo(alignment)) return EINVAL;
  void* memory = counted(__libc_memalign(alignment, size), size != 0);
  if (memory == nullptr && size != 0) return ENOMEM;
  *out = memory;
  return 0;
}

void* valloc(std::size_t size) noexcept { return counted(__libc_valloc(size), size != 0); }

void* pvalloc(std::size_t size) noexcept { return counted(__libc_pvalloc(size), true); }

}  // extern "C"
