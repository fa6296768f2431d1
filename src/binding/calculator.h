#pragma once

#include <node_api.h>

#include <cstdint>

namespace cs {

// The class ComputeShuffledIndex: its constructor (seed, indexCount, rounds) and its methods
// get(index) and getMany(indices).
napi_value compute_shuffled_index_new(napi_env env, napi_callback_info info);
napi_value compute_shuffled_index_get(napi_env env, napi_callback_info info);
napi_value compute_shuffled_index_get_many(napi_env env, napi_callback_info info);

// Calculators the class has allocated and freed in this process, for the tests' probe module.
struct CalculatorCounts {
  std::uint64_t made;
  std::uint64_t freed;
};
CalculatorCounts calculator_counts() noexcept;

}  // namespace cs
