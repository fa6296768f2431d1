// The WebAssembly build has no exception handling: Clang 14 for wasm32-wasi compiles `try` and
// `catch` but lowers every call as one that cannot throw, and Debian's libc++abi for wasm32 is
// built without exceptions (a failed operator new aborts). The throws inlined from libc++'s
// headers (std::vector's length_error, for one) still name the two entry points below; a throw
// stops the instance with a trap, which reaches the caller as a WebAssembly.RuntimeError, as
// libc++abi's own failures do. The binding's refusals come before any allocation they guard, so
// every refusal a caller can meet still arrives as its message and code.
#include <cstddef>
#include <cstdlib>

extern "C" {

void* __cxa_allocate_exception(std::size_t) noexcept { std::abort(); }

[[noreturn]] void __cxa_throw(void*, void*, void (*)(void*)) { std::abort(); }
}
