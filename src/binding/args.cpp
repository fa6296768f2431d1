#include "binding/args.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__wasm__)
#include <emnapi.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "engine/memory_limit.h"

namespace cs {
namespace {

// Relies on the names standing in the numeric order of `napi_typedarray_type`: code 1 gives
// "Uint8" and code 8 gives "Float64". The caller appends "Array".
const char* typed_array_kind_name(int code) noexcept {
  static const char* const names[] = {"Int8",   "Uint8",   "Uint8Clamped", "Int16",    "Uint16",   "Int32",
                                      "Uint32", "Float32", "Float64",      "BigInt64", "BigUint64"};
  // The bounds check keeps a kind added by a newer host from indexing past the table.
  return code >= 0 && code <= 10 ? names[code] : "Unknown";
}

// Receives the outputs of `napi_get_typedarray_info`. `length` counts elements, not bytes, and
// `data` already includes `byte_offset`, so the offset must not be added again.
struct TypedArrayInfo {
  napi_typedarray_type type;
  std::size_t length;
  void* data;
  std::size_t byte_offset;
};

// napi_get_typedarray_info, refusing what is no typed array with napi_invalid_arg as Node does.
// emnapi's refuses a DataView with napi_generic_failure instead, so the WebAssembly build asks first.
napi_status get_typedarray_info(napi_env env, napi_value value, TypedArrayInfo& info, napi_value* buffer) {
#if defined(__wasm__)
  bool is_typed_array = false;
  napi_status status = napi_is_typedarray(env, value, &is_typed_array);
  if (status != napi_ok) return status;
  if (!is_typed_array) return napi_invalid_arg;
#endif
  return napi_get_typedarray_info(env, value, &info.type, &info.length, &info.data, buffer, &info.byte_offset);
}

template <class T>
Result<TypedArrayRef<T>> read_array_ref(napi_env env, napi_value value, napi_typedarray_type expected,
                                        const char* expected_name) {
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) return host_error(status, "Failed to create reference from Buffer");
  TypedArrayInfo info{};
  napi_value buffer = nullptr;
  status = get_typedarray_info(env, value, info, &buffer);
  if (status != napi_ok) {
    napi_delete_reference(env, ref);
    return host_error(status, "Get TypedArray info failed");
  }
  if (info.type != expected) {
    napi_delete_reference(env, ref);
    return Error(Status::InvalidArg,
                 std::string("Expected ") + expected_name + ", got " + typed_array_kind_name(info.type) + "Array");
  }
  return TypedArrayRef<T>::js_backed(env, ref, static_cast<T*>(info.data), info.length, info.byte_offset);
}

template <class T>
Result<std::span<const T>> read_slice(napi_env env, napi_value value, napi_typedarray_type expected,
                                      const char* expected_name) {
  TypedArrayInfo info{};
  napi_value buffer = nullptr;
  napi_status status = get_typedarray_info(env, value, info, &buffer);
  if (status != napi_ok) return host_error(status, "Get TypedArray info failed");
  if (info.type != expected) {
    return Error(Status::InvalidArg,
                 std::string("Expected ") + expected_name + ", got " + std::to_string(static_cast<int>(info.type)));
  }
  if (info.data == nullptr || info.length == 0) return std::span<const T>();
  return std::span<const T>(static_cast<const T*>(info.data), info.length);
}

// The conversion failed with `status`: name the kind of value found and the type wanted. When the
// host will not tell the kind either, its refusal is reported (its status) with the type wanted:
// a thrown error always says what failed.
Error conversion_error(napi_env env, napi_value value, napi_status status, const char* wanted) {
  napi_valuetype type;
  napi_status typeof_status = napi_typeof(env, value, &type);
  if (typeof_status != napi_ok) {
    return host_error(typeof_status, std::string("Failed to convert napi value into ") + wanted);
  }
  return host_error(status, std::string("Failed to convert napi value ") + value_type_name(type) + " into " + wanted);
}

// Node-API's ArrayBuffer allocation cannot fail softly: a block the host cannot get stops the
// process (V8 takes it for running out of memory). A result beyond the memory this process may
// have at all (engine/memory_limit.h) is refused first. Linux overcommits, so a block within that
// is not refused by any allocation until its pages are written: it is attempted like any other.
// A large one is still tried first as a block of the same size, given back at once: that refuses
// what the address space left free or a strict commit limit (Linux with overcommit off, Windows)
// cannot give, which the limit cannot tell. A small one fails only when the whole process is out
// of memory.
constexpr std::size_t kProbedResultBytes = std::size_t{64} << 20;

bool can_allocate(std::size_t byte_length) noexcept {
  if (!memory::within_limit(byte_length)) return false;
  if (byte_length < kProbedResultBytes) return true;
  void* probe = std::malloc(byte_length);
  if (probe == nullptr) return false;
  std::free(probe);
  return true;
}

// Asks the kernel to back the 2 MiB-aligned interior of a fresh result's memory with huge pages,
// before anything writes it: the first write then faults in one page per 2 MiB instead of one per
// 4 KiB. Measured on the list shuffles' results (x86-64, transparent huge pages on `madvise`, every
// result a fresh mapping): 2^20 indices 7.5 to 6.4 ms, 2^22 indices 33.8 to 26.0 ms; a result whose
// memory the allocator reuses, already faulted in, neither gains nor loses measurably, and one with
// no whole aligned 2 MiB inside (under 2 MiB, so every committee) asks nothing. Advice only: a
// kernel without transparent huge pages refuses it, which changes nothing. Linux only.
void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t byte_length) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + byte_length) & ~(kHugePage - 1);
  // The interior's address from the buffer's own pointer, so that it keeps the buffer's provenance.
  if (end > first) madvise(static_cast<char*>(data) + (first - start), end - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

Result<TypedArrayRef<std::uint8_t>> read_uint8_array(napi_env env, napi_value value) {
  return read_array_ref<std::uint8_t>(env, value, napi_uint8_array, "Uint8Array");
}

Result<TypedArrayRef<std::uint32_t>> read_uint32_array(napi_env env, napi_value value) {
  return read_array_ref<std::uint32_t>(env, value, napi_uint32_array, "Uint32Array");
}

Result<std::span<const std::uint8_t>> read_uint8_slice(napi_env env, napi_value value) {
  return read_slice<std::uint8_t>(env, value, napi_uint8_array, "Uint8Array");
}

Result<std::span<const std::uint16_t>> read_uint16_slice(napi_env env, napi_value value) {
  return read_slice<std::uint16_t>(env, value, napi_uint16_array, "Uint16Array");
}

Result<std::span<const std::uint32_t>> read_uint32_slice(napi_env env, napi_value value) {
  return read_slice<std::uint32_t>(env, value, napi_uint32_array, "Uint32Array");
}

// A Number wraps modulo 2^32, so -1 arrives as 4294967295; a string is refused rather than parsed.
Result<std::uint32_t> read_u32(napi_env env, napi_value value) {
  std::uint32_t out = 0;
  napi_status status = napi_get_value_uint32(env, value, &out);
  if (status != napi_ok) return conversion_error(env, value, status, "unsigned 32-bit integer");
  return out;
}

Result<std::int32_t> read_i32(napi_env env, napi_value value) {
  std::int32_t out = 0;
  napi_status status = napi_get_value_int32(env, value, &out);
  if (status != napi_ok) return conversion_error(env, value, status, "signed 32-bit integer");
  return out;
}

// Takes a Number only; a BigInt ends in the conversion error.
Result<std::int64_t> read_i64(napi_env env, napi_value value) {
  std::int64_t out = 0;
  napi_status status = napi_get_value_int64(env, value, &out);
  if (status != napi_ok) return conversion_error(env, value, status, "signed 64-bit integer");
  return out;
}

Result<bool> read_bool(napi_env env, napi_value value) {
  bool out = false;
  napi_status status = napi_get_value_bool(env, value, &out);
  if (status != napi_ok) return conversion_error(env, value, status, "boolean");
  return out;
}

// Host conversion happens before the match, so 2.7 is truncated and accepted as `Two`, while NaN
// becomes 0 and is rejected as value `0`.
Result<ByteCount> read_byte_count(napi_env env, napi_value value) {
  Result<std::int32_t> n = read_i32(env, value);
  if (!n) {
    Error& e = n.error();
    // Keeps the inner status and puts the enum's name in front of the inner message.
    return Error(e.status, "Failed to convert napi value into enum `ByteCount`. " + display(e));
  }
  if (n.value() == 1) return ByteCount::One;
  if (n.value() == 2) return ByteCount::Two;
  return Error(Status::InvalidArg,
               "value `" + std::to_string(n.value()) + "` does not match any variant of enum `ByteCount`");
}

Result<napi_value> create_u32(napi_env env, std::uint32_t value) {
  napi_value out = nullptr;
  napi_status status = napi_create_uint32(env, value, &out);
  if (status != napi_ok) return host_error(status, "Failed to convert unsigned 32-bit integer into napi number");
  return out;
}

Result<napi_value> create_i32(napi_env env, std::int32_t value) {
  napi_value out = nullptr;
  napi_status status = napi_create_int32(env, value, &out);
  if (status != napi_ok) return host_error(status, "Failed to convert signed 32-bit integer into napi number");
  return out;
}

Result<IndexBuffer> create_index_buffer(napi_env env, std::size_t length, ResultPages pages) {
  if (length > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) ||
      !can_allocate(length * sizeof(std::uint32_t))) {
    return Error(Status::GenericFailure, "Cannot allocate a result of " + std::to_string(length) + " indices");
  }
  IndexBuffer out;
  void* data = nullptr;
  napi_status status = napi_create_arraybuffer(env, length * sizeof(std::uint32_t), &data, &out.buffer);
  if (status != napi_ok) return host_error(status, "Create arraybuffer failed");
  // An empty buffer may have no memory at all.
  if (length > 0 && data == nullptr) return Error(Status::GenericFailure, "Create arraybuffer failed");
  if (length > 0) out.indices = std::span<std::uint32_t>(static_cast<std::uint32_t*>(data), length);
  if (pages == ResultPages::Huge && length > 0) advise_huge_pages(data, length * sizeof(std::uint32_t));
  return out;
}

std::optional<Error> publish_writes([[maybe_unused]] napi_env env, [[maybe_unused]] napi_value view,
                                    [[maybe_unused]] std::size_t byte_length) {
#if defined(__wasm__)
  // An empty buffer has no copy in the module's memory, and nothing to copy.
  if (byte_length == 0) return std::nullopt;
  napi_status status = emnapi_sync_memory(env, false, &view, 0, byte_length);
  if (status != napi_ok) return host_error(status, "Failed to sync memory");
#endif
  return std::nullopt;
}

#if defined(__wasm__)
bool results_by_copy(napi_env env) {
  // -1 not asked yet; the host's answer does not change while the module is loaded.
  static int available = -1;
  if (available < 0) {
    // A Buffer of no bytes: emnapi refuses one with a pending exception where the host has no Buffer.
    napi_value probe = nullptr;
    if (napi_create_buffer_copy(env, 0, nullptr, nullptr, &probe) == napi_ok) {
      available = 1;
    } else {
      napi_value pending = nullptr;
      bool is_pending = false;
      if (napi_is_exception_pending(env, &is_pending) == napi_ok && is_pending) {
        napi_get_and_clear_last_exception(env, &pending);
      }
      available = 0;
    }
  }
  return available == 1;
}

Result<ModuleIndices> allocate_module_indices(std::size_t length) {
  const auto refused = [&] {
    return Error(Status::GenericFailure, "Cannot allocate a result of " + std::to_string(length) + " indices");
  };
  if (length > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t) ||
      !can_allocate(length * sizeof(std::uint32_t))) {
    return refused();
  }
  if (length == 0) return ModuleIndices();
  ModuleIndices block(static_cast<std::uint32_t*>(std::malloc(length * sizeof(std::uint32_t))));
  if (!block) return refused();
  return block;
}

Result<napi_value> copy_out_uint32_array(napi_env env, std::span<const std::uint32_t> indices) {
  // The Buffer is a view of the whole of a new ArrayBuffer (emnapi makes the buffer, then the view).
  napi_value bytes = nullptr;
  napi_status status = napi_create_buffer_copy(env, indices.size_bytes(), indices.data(), nullptr, &bytes);
  if (status != napi_ok) return host_error(status, "Create arraybuffer failed");
  napi_value buffer = nullptr;
  status = napi_get_typedarray_info(env, bytes, nullptr, nullptr, nullptr, &buffer, nullptr);
  if (status != napi_ok) return host_error(status, "Create arraybuffer failed");
  napi_value array = nullptr;
  status = napi_create_typedarray(env, napi_uint32_array, indices.size(), buffer, 0, &array);
  if (status != napi_ok) return host_error(status, "Create TypedArray failed");
  return array;
}
#endif

Result<napi_value> create_uint32_array(napi_env env, napi_value buffer, std::size_t length) {
  if (auto failed = publish_writes(env, buffer, length * sizeof(std::uint32_t))) return std::move(*failed);
  napi_value array = nullptr;
  napi_status status = napi_create_typedarray(env, napi_uint32_array, length, buffer, 0, &array);
  if (status != napi_ok) return host_error(status, "Create TypedArray failed");
  return array;
}

}  // namespace cs
