// Argument readers and result creators of the JavaScript functions.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "binding/throw.h"
#include "engine/byte_count.h"
#include "engine/error.h"

namespace cs {

template <std::size_t N>
struct CallArgs {
  napi_value this_value = nullptr;
  std::array<napi_value, N> argv{};
};

// Fetches `this` and exactly N argument slots; slots the caller left out hold undefined.
template <std::size_t N>
Result<CallArgs<N>> get_call_args(napi_env env, napi_callback_info info) {
  CallArgs<N> out;
  std::size_t argc = N;
  napi_status status = napi_get_cb_info(env, info, &argc, N ? out.argv.data() : nullptr, &out.this_value, nullptr);
  if (status != napi_ok) return host_error(status, "Failed to initialize napi function call.");
  return out;
}

// A view on a typed array of one element kind: either backed by a JavaScript array that a host
// reference keeps alive, or an owned native block on its way to becoming a result array.
template <class T>
class TypedArrayRef {
 public:
  TypedArrayRef() = default;
  static TypedArrayRef js_backed(napi_env env, napi_ref ref, T* data, std::size_t length, std::size_t byte_offset) {
    TypedArrayRef r;
    r.env_ = env;
    r.ref_ = ref;
    r.data_ = data;
    r.length_ = length;
    r.byte_offset_ = byte_offset;
    return r;
  }
  static TypedArrayRef owned(std::vector<T> block) {
    TypedArrayRef r;
    r.owned_ = std::move(block);
    r.is_owned_ = true;
    r.data_ = r.owned_.data();
    r.length_ = r.owned_.size();
    return r;
  }

  TypedArrayRef(TypedArrayRef&& other) noexcept { *this = std::move(other); }
  TypedArrayRef& operator=(TypedArrayRef&& other) noexcept {
    std::swap(env_, other.env_);
    std::swap(ref_, other.ref_);
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(byte_offset_, other.byte_offset_);
    std::swap(owned_, other.owned_);
    std::swap(is_owned_, other.is_owned_);
    return *this;
  }
  TypedArrayRef(const TypedArrayRef&) = delete;
  TypedArrayRef& operator=(const TypedArrayRef&) = delete;
  // A view still holding its reference here was not released on some path: drop it quietly.
  ~TypedArrayRef() {
    if (ref_ != nullptr) napi_delete_reference(env_, ref_);
  }

  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return length_; }
  std::size_t byte_offset() const noexcept { return byte_offset_; }
  bool is_owned() const noexcept { return is_owned_; }
  std::span<const T> span() const noexcept { return data_ ? std::span<const T>(data_, length_) : std::span<const T>(); }
  // The array's own memory, for a call that writes the caller's array in place on the JavaScript
  // thread.
  std::span<T> writable_span() const noexcept { return data_ ? std::span<T>(data_, length_) : std::span<T>(); }

 private:
  template <class U>
  friend std::optional<Error> drop_typed_array_ref(TypedArrayRef<U> view);
  template <class U>
  friend void release_typed_array_ref(TypedArrayRef<U> view);

  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  T* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t byte_offset_ = 0;
  std::vector<T> owned_;
  bool is_owned_ = false;
};

Result<TypedArrayRef<std::uint8_t>> read_uint8_array(napi_env env, napi_value value);
Result<TypedArrayRef<std::uint32_t>> read_uint32_array(napi_env env, napi_value value);

// Borrowed spans into the array's own memory, valid until the callback returns.
Result<std::span<const std::uint8_t>> read_uint8_slice(napi_env env, napi_value value);
Result<std::span<const std::uint16_t>> read_uint16_slice(napi_env env, napi_value value);
Result<std::span<const std::uint32_t>> read_uint32_slice(napi_env env, napi_value value);

// Numbers convert exactly as the host converts them, with no range checks.
Result<std::uint32_t> read_u32(napi_env env, napi_value value);
Result<std::int32_t> read_i32(napi_env env, napi_value value);
Result<std::int64_t> read_i64(napi_env env, napi_value value);

// A boolean as the host reads booleans: true and false only, nothing converted.
Result<bool> read_bool(napi_env env, napi_value value);

Result<ByteCount> read_byte_count(napi_env env, napi_value value);

Result<napi_value> create_u32(napi_env env, std::uint32_t value);
Result<napi_value> create_i32(napi_env env, std::int32_t value);

// A new ArrayBuffer of `length` indices that the host allocates (zero-filled) and JavaScript owns,
// and its memory, to be filled in place before any JavaScript can reach the buffer.
struct IndexBuffer {
  napi_value buffer = nullptr;
  std::span<std::uint32_t> indices;
};
// Huge: the list shuffles, whose results are large and written whole at once, ask for huge pages
// for the buffer's 2 MiB-aligned interior (Linux; args.cpp has the figures). The other results are
// small, or gain nothing from it.
enum class ResultPages { Default, Huge };
Result<IndexBuffer> create_index_buffer(napi_env env, std::size_t length, ResultPages pages = ResultPages::Default);

// A Uint32Array of `length` elements over the whole of such a buffer, once it is filled.
Result<napi_value> create_uint32_array(napi_env env, napi_value buffer, std::size_t length);

#if defined(__wasm__)
// The WebAssembly build's list shuffles write their result in memory of the module's own and make
// the host's ArrayBuffer of it at the end, with one copy out (emnapi's Buffer copy): a buffer from
// create_index_buffer costs a copy of its zeros in and a copy of the indices out, and its memory
// in the module stays taken until the collector finalizes the buffer. Where the host has no Buffer
// (a browser) results_by_copy() is false and the results are made by create_index_buffer.
bool results_by_copy(napi_env env);
struct FreeBlock {
  void operator()(std::uint32_t* p) const noexcept { std::free(p); }
};
using ModuleIndices = std::unique_ptr<std::uint32_t[], FreeBlock>;
// `length` indices of the module's memory (null for none), or create_index_buffer's refusal.
Result<ModuleIndices> allocate_module_indices(std::size_t length);
// A Uint32Array over a new ArrayBuffer of exactly `indices`' bytes, copied from the module's memory.
Result<napi_value> copy_out_uint32_array(napi_env env, std::span<const std::uint32_t> indices);
#endif

// Makes what the module wrote into the memory of `view` (a typed array or an ArrayBuffer) visible to
// JavaScript. A native module writes the host's memory itself and has nothing to do; the WebAssembly
// build writes its own copy of the buffer (emnapi's), which is copied back here.
std::optional<Error> publish_writes(napi_env env, napi_value view, std::size_t byte_length);

// Drops the host reference of a JavaScript-backed view, or frees an owned block, and gives back the
// first failure: the reference is deleted even when the unref fails.
template <class T>
std::optional<Error> drop_typed_array_ref(TypedArrayRef<T> view) {
  if (view.is_owned_) return std::nullopt;  // the vector frees its block with `view`
  if (view.ref_ == nullptr) return std::nullopt;
  napi_ref ref = view.ref_;
  view.ref_ = nullptr;
  std::optional<Error> first;
  napi_status status = napi_reference_unref(view.env_, ref, nullptr);
  if (status != napi_ok) first = host_error(status, "Failed to unref ArrayBuffer reference in drop");
  status = napi_delete_reference(view.env_, ref);
  if (status != napi_ok && !first) first = host_error(status, "Failed to delete ArrayBuffer reference in drop");
  return first;
}

// The same, the failure thrown at once.
template <class T>
void release_typed_array_ref(TypedArrayRef<T> view) {
  const napi_env env = view.env_;
  if (auto refused = drop_typed_array_ref(std::move(view))) throw_error(env, std::move(*refused));
}

}  // namespace cs
