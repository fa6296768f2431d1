// Test-only module standing for another native module: objects that carry its own wrap or its own
// type tag, never the calculator's, and a thread_local of its own.
#include <node_api.h>

#include <cstdint>

namespace {

constexpr napi_type_tag kForeignTag = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

void free_block(napi_env, void* data, void*) { delete[] static_cast<std::uint64_t*>(data); }

// An object wrapping a block of this module's own memory.
napi_value wrapped(napi_env env, napi_callback_info) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  auto* block = new std::uint64_t[4]{0xdeadbeef, 1, 2, 3};
  if (napi_wrap(env, object, block, free_block, nullptr, nullptr) != napi_ok) delete[] block;
  return object;
}

// An object carrying this module's type tag and no wrap.
napi_value tagged(napi_env env, napi_callback_info) {
  napi_value object = nullptr;
  napi_create_object(env, &object);
  napi_type_tag_object(env, object, &kForeignTag);
  return object;
}

// A module loaded with dlopen gets a block of dynamic TLS for each thread that touches one of its
// thread_locals; the sanitizer run checks that no placement of that block upsets its leak check.
thread_local std::uint32_t touches = 0;

napi_value touch_thread_local(napi_env env, napi_callback_info) {
  napi_value count = nullptr;
  napi_create_uint32(env, ++touches, &count);
  return count;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const napi_property_descriptor members[] = {
      {"wrapped", nullptr, wrapped, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"tagged", nullptr, tagged, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"touchThreadLocal", nullptr, touch_thread_local, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
  };
  napi_define_properties(env, exports, 3, members);
  return exports;
}
