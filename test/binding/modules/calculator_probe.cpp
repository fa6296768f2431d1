// Test-only module (built with the C++ tests): the ComputeShuffledIndex class made from the
// module's own callbacks, the counts of calculators allocated and freed in this process, and the
// methods' callbacks as plain functions. Node checks the receiver of a class method against the class
// before the callback runs; the plain functions let tests hand the callbacks any receiver.
#include <node_api.h>

#include "binding/calculator.h"

namespace {

napi_value calculator_counts(napi_env env, napi_callback_info) {
  const cs::CalculatorCounts counts = cs::calculator_counts();
  napi_value result = nullptr, made = nullptr, freed = nullptr;
  napi_create_object(env, &result);
  napi_create_double(env, static_cast<double>(counts.made), &made);
  napi_create_double(env, static_cast<double>(counts.freed), &freed);
  napi_set_named_property(env, result, "made", made);
  napi_set_named_property(env, result, "freed", freed);
  return result;
}

void set_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn);
  napi_set_named_property(env, exports, name, fn);
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"get", nullptr, cs::compute_shuffled_index_get, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
      {"getMany", nullptr, cs::compute_shuffled_index_get_many, nullptr, nullptr, nullptr, napi_default_jsproperty,
       nullptr},
  };
  napi_value cls = nullptr;
  napi_define_class(env, "ComputeShuffledIndex", NAPI_AUTO_LENGTH, cs::compute_shuffled_index_new, nullptr, 2, methods,
                    &cls);
  napi_set_named_property(env, exports, "ComputeShuffledIndex", cls);
  set_function(env, exports, "calculatorCounts", calculator_counts);
  set_function(env, exports, "construct", cs::compute_shuffled_index_new);
  set_function(env, exports, "get", cs::compute_shuffled_index_get);
  set_function(env, exports, "getMany", cs::compute_shuffled_index_get_many);
  return exports;
}
