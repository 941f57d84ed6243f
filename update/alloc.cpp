// The global allocation functions of the Windows build. Memory comes from the
// C runtime's heap; when it runs out the program stops at once with a fast
// fail and a line naming the size, and nothing is thrown.
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string_view>

#include "update/platform.h"

namespace {

// Builds the message on the stack: the heap has just failed.
[[noreturn]] void allocation_failed(std::size_t size) {
  constexpr std::string_view kStart = "memory allocation of ";
  constexpr std::string_view kEnd = " bytes failed\n";
  char text[kStart.size() + 20 + kEnd.size()];
  std::size_t length = 0;
  for (char c : kStart) text[length++] = c;
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (count > 0) text[length++] = digits[--count];
  for (char c : kEnd) text[length++] = c;
  win::runtime_abort(std::string_view(text, length));
}

void* allocate(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  return _aligned_malloc(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

void* allocate_or_stop(std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}

void* allocate_aligned_or_stop(std::size_t size, std::align_val_t alignment) {
  void* memory = allocate_aligned(size, alignment);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}

}  // namespace

// The throwing forms stop the program instead of throwing; the nothrow forms
// keep their promise of a null result, which the standard library checks.
void* operator new(std::size_t size) { return allocate_or_stop(size); }
void* operator new[](std::size_t size) { return allocate_or_stop(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned_or_stop(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned_or_stop(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete(void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(memory); }

// A result read as what it does not hold (core/vocabulary.h), met as the
// library's own checks below are.
void result_misread() { win::runtime_abort("internal error: a result read as what it does not hold\n"); }

// The standard library's reports of impossible sizes and bad indexes. The
// program is built without exceptions, so these end it as a runtime abort
// instead of throwing, and the exception machinery stays out of the file.
namespace std {
void __throw_bad_alloc() { win::runtime_abort("memory allocation failed\n"); }
void __throw_bad_array_new_length() { win::runtime_abort("memory allocation failed\n"); }
void __throw_length_error(const char*) { win::runtime_abort("capacity overflow\n"); }
void __throw_logic_error(const char*) { win::runtime_abort("internal error: invalid argument\n"); }
void __throw_out_of_range_fmt(const char*, ...) { win::runtime_abort("internal error: index out of range\n"); }
}  // namespace std
