// Bench-only module, built with the test modules: the engine's list shuffle timed in C++ on
// memory of its own, so that bench/run.js can set the engine's figure beside each JavaScript call
// in the same process, call by call. Not part of the package.
#include <node_api.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/cpu/cpu.h"
#include "engine/cpu/dispatch.h"
#include "engine/shuffle/inner_shuffle.h"

namespace {

// The list the calls shuffle, kept between calls: a copying call shuffles a copy of it, an
// in-place call shuffles it again where it is.
std::vector<std::uint32_t>& kept_list() {
  static std::vector<std::uint32_t> list;
  return list;
}

// engineShuffleMs(seed, n, rounds, forwards, copying): the milliseconds of one engine call on the
// indices 0..n-1 (kept from the last call of the same n). Copying, inner_shuffle of a copy, as
// cs_bench's inner_shuffle_unshuffle times it (the vector's block comes from malloc, which reuses
// it from call to call); in place, inner_shuffle_in_place. NaN for a refused call.
napi_value engine_shuffle_ms(napi_env env, napi_callback_info info) {
  std::size_t argc = 5;
  napi_value argv[5] = {};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  void* seed_data = nullptr;
  std::size_t seed_length = 0;
  napi_get_typedarray_info(env, argv[0], nullptr, &seed_length, &seed_data, nullptr, nullptr);
  std::uint32_t n = 0, rounds = 0;
  bool forwards = false, copying = false;
  napi_get_value_uint32(env, argv[1], &n);
  napi_get_value_uint32(env, argv[2], &rounds);
  napi_get_value_bool(env, argv[3], &forwards);
  napi_get_value_bool(env, argv[4], &copying);
  const std::span<const std::uint8_t> seed(static_cast<const std::uint8_t*>(seed_data), seed_length);

  std::vector<std::uint32_t>& list = kept_list();
  if (list.size() != n) {
    list.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) list[i] = i;
  }
  bool ok = false;
  const auto t0 = std::chrono::steady_clock::now();
  if (copying) {
    auto out = cs::inner_shuffle(list, seed, rounds, forwards);
    ok = static_cast<bool>(out);
  } else {
    ok = !cs::inner_shuffle_in_place(list, seed, rounds, forwards);
  }
  const auto t1 = std::chrono::steady_clock::now();
  napi_value result = nullptr;
  napi_create_double(
      env, ok ? std::chrono::duration<double, std::milli>(t1 - t0).count() : std::numeric_limits<double>::quiet_NaN(),
      &result);
  return result;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // The same CPU choice as the module's, forced or not, self-tested.
  if (cs::cpu::load()) return exports;
  napi_value fn = nullptr;
  napi_create_function(env, "engineShuffleMs", NAPI_AUTO_LENGTH, engine_shuffle_ms, nullptr, &fn);
  napi_set_named_property(env, exports, "engineShuffleMs", fn);
  napi_value cpu = nullptr;
  const std::string& name = cs::cpu::choice().name;
  napi_create_string_utf8(env, name.data(), name.size(), &cpu);
  napi_set_named_property(env, exports, "cpu", cpu);
  return exports;
}
