// glibc 2.16 added aligned_alloc, which the static libstdc++ of the shipped binaries calls for the
// over-aligned operator new (the engine's 64-byte aligned page buffers). Defined here, hidden, on
// top of posix_memalign (in every glibc), the module's own copy satisfies that reference, so the
// x86-64 binary keeps loading on glibc 2.14. The block is freed with free(), as libstdc++ frees it.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the C library's, which the references expect.
__attribute__((visibility("hidden"))) void* aligned_alloc(std::size_t alignment, std::size_t size) {
  // posix_memalign wants a power of two that is a multiple of the size of a pointer.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  const int failed = posix_memalign(&block, alignment, size);
  if (failed != 0) {
    errno = failed;
    return nullptr;
  }
  return block;
}
}
