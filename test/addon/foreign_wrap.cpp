// Test-only module standing for another native module: objects that carry its own wrap or its own
// type tag, never the calculator's.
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

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const napi_property_descriptor members[] = {
      {"wrapped", nullptr, wrapped, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"tagged", nullptr, tagged, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
  };
  napi_define_properties(env, exports, 2, members);
  return exports;
}
