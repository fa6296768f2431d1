// Module entry: the export table, set on `exports` in its fixed order.
#include <node_api.h>

#include <cstring>
#include <optional>
#include <vector>

#include "binding/args.h"
#include "binding/calculator.h"
#include "binding/selections.h"
#include "binding/shuffle_list.h"
#include "binding/shuffle_list_async.h"
#include "binding/throw.h"
#include "engine/cpu/cpu.h"
#include "engine/cpu/dispatch.h"
#include "engine/shuffle/inner_shuffle.h"

namespace cs {
namespace {

// A function's row of the export table. The rows are written from test/exports.js, each callback
// being the binding function named by the internal name.
struct FunctionExport {
  const char* name;
  const char* internal_name;
  napi_callback callback;
};

#include "binding/function_table.inc"  // kFunctions, kLaterFunctions

// One member of an exported class. `is_constructor` decides its route in define_class: a
// constructor is handed to the host as the class's callback, and any other record becomes a
// property descriptor with `method` as its function.
struct PropertyRecord {
  const char* name;
  napi_callback method;
  napi_property_attributes attributes;
  bool is_constructor;
};

// A class without members is valid: define_class then registers it with `no_constructor` and no
// descriptors, as happens for AsyncInnerShuffle.
struct ClassExport {
  const char* name;
  std::vector<PropertyRecord> members;
};

// Makes the function value without touching `exports`. A failure comes back as a Result, so
// Registration::set can record it and the load can go on to the next export.
Result<napi_value> create_function(napi_env env, const FunctionExport& f) {
  napi_value fn = nullptr;
  napi_status status = napi_create_function(env, f.name, std::strlen(f.name), f.callback, nullptr, &fn);
  if (status != napi_ok)
    return host_error(status, std::string("Failed to register function `") + f.internal_name + "`");
  return fn;
}

Result<napi_value> create_byte_count(napi_env env) {
  napi_value object = nullptr;
  napi_status status = napi_create_object(env, &object);
  if (status != napi_ok) return host_error(status, "Failed to create napi object");
  // The enum is a plain object with number properties, so JavaScript reads ByteCount.One as 1 and
  // ByteCount.Two as 2.
  const std::pair<const char*, std::int32_t> members[] = {{"One", 1}, {"Two", 2}};
  for (const auto& [name, value] : members) {
    auto number = create_i32(env, value);
    if (!number) return std::move(number).error();
    status = napi_set_named_property(env, object, name, number.value());
    if (status != napi_ok) return host_error(status, "Failed to defined enum `ByteCount`");
  }
  return object;
}

// Splits the records into one constructor callback and a list of descriptors. ComputeShuffledIndex
// has three records, which give its constructor and two descriptors, `get` and `getMany`.
Result<napi_value> define_class(napi_env env, const ClassExport& c) {
  napi_callback constructor = no_constructor;
  std::vector<napi_property_descriptor> descriptors;
  for (const PropertyRecord& m : c.members) {
    if (m.is_constructor) {
      constructor = m.method;
      // The constructor must not become a descriptor as well, or the class would also get a method
      // named "constructor" on its prototype.
      continue;
    }
    // The fields are positional: name, name as a value, method, getter, setter, value, attributes,
    // data. Only the name, method and attributes are filled, which makes the property a prototype
    // method.
    descriptors.push_back({m.name, nullptr, m.method, nullptr, nullptr, nullptr, m.attributes, nullptr});
  }
  napi_value cls = nullptr;
  napi_status status = napi_define_class(env, c.name, std::strlen(c.name), constructor, nullptr, descriptors.size(),
                                         descriptors.data(), &cls);
  if (status != napi_ok) return host_error(status, std::string("Failed to register class `") + c.name + "`");
  return cls;
}

// Keeps the first failure of the load. Once an exception is pending, the host refuses every later
// property set, so the first failure is thrown only after every export has been attempted.
class Registration {
 public:
  Registration(napi_env env, napi_value exports) : env_(env), exports_(exports) {}

  // Takes the Result of making the value, so a failed creation and a failed property set end in
  // the same record. `failure_prefix` ends with an open backtick, which this method closes after
  // the name: "Failed to register export `" and "ByteCount" give "Failed to register export
  // `ByteCount`".
  void set(const char* name, Result<napi_value> value, const char* failure_prefix) {
    if (!value) return record(std::move(value).error());
    napi_status status = napi_set_named_property(env_, exports_, name, value.value());
    if (status != napi_ok) record(host_error(status, std::string(failure_prefix) + name + "`"));
  }
  // A read-only property that is not enumerable, so that the exports' keys and order stay as set.
  void set_hidden(const char* name, Result<napi_value> value) {
    if (!value) return record(std::move(value).error());
    // napi_default sets no attribute bits, so the property is also not configurable: a script can
    // neither reassign nor redefine it.
    const napi_property_descriptor descriptor = {name,    nullptr,       nullptr,      nullptr,
                                                 nullptr, value.value(), napi_default, nullptr};
    napi_status status = napi_define_properties(env_, exports_, 1, &descriptor);
    if (status != napi_ok) record(host_error(status, std::string("Failed to register export `") + name + "`"));
  }
  // Must come after the last set or set_hidden, because a failure recorded later would never be
  // thrown. It throws nothing when no failure was recorded.
  void finish() {
    if (first_) throw_error(env_, std::move(*first_));
  }

 private:
  // Later errors are dropped. If exports three and five both fail, JavaScript sees the error of
  // the third.
  void record(Error error) {
    if (!first_) first_ = std::move(error);
  }
  // Both handles are borrowed from the register call and are valid only while it runs, so a
  // Registration must not outlive it.
  napi_env env_;
  napi_value exports_;
  std::optional<Error> first_;
};

// The CPU choice's name (engine/cpu/cpu.h), for the `cpu` property.
Result<napi_value> create_cpu_name(napi_env env) {
  // Read only after cpu::load has succeeded in register_module. The host copies the characters
  // into its own string.
  const std::string& name = cpu::choice().name;
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, name.data(), name.size(), &value);
  if (status != napi_ok) return host_error(status, "Failed to create napi string");
  return value;
}

// The order of the calls below is the order of the keys JavaScript sees on `exports`, so a new
// export belongs at the end of kLaterFunctions; anywhere else it shifts those after it.
napi_value register_module(napi_env env, napi_value exports) {
  // A forced CPU choice this build or CPU cannot run, or a form that fails its self-test, stops
  // the load before anything is registered.
  if (auto refused = cpu::load()) return fail(env, std::move(*refused));
  Registration reg(env, exports);
  reg.set("SHUFFLE_ROUNDS_MINIMAL", create_u32(env, SHUFFLE_ROUNDS_MINIMAL), "Failed to register export `");
  reg.set("SHUFFLE_ROUNDS_MAINNET", create_u32(env, SHUFFLE_ROUNDS_MAINNET), "Failed to register export `");
  // create_function runs before `set` is entered, so each function is attempted even when an
  // earlier export has failed.
  for (const FunctionExport& f : kFunctions) reg.set(f.name, create_function(env, f), "Failed to register export `");
  reg.set("ByteCount", create_byte_count(env), "Failed to register export `");

  const std::vector<ClassExport> classes = {
      {"ComputeShuffledIndex",
       {{"constructor", compute_shuffled_index_new, napi_default_jsproperty, true},
        {"get", compute_shuffled_index_get, napi_default_jsproperty, false},
        {"getMany", compute_shuffled_index_get_many, napi_default_jsproperty, false}}},
      {"AsyncInnerShuffle", {}},
  };
  for (const ClassExport& c : classes) reg.set(c.name, define_class(env, c), "Failed to register class `");
  for (const FunctionExport& f : kLaterFunctions)
    reg.set(f.name, create_function(env, f), "Failed to register export `");
  reg.set_hidden("cpu", create_cpu_name(env));
  // Until here no recorded failure has been thrown, which is what lets every export above be
  // attempted.
  reg.finish();
  // The object the host passed in is returned in either case; after a recorded failure it is the
  // pending exception that makes the load fail.
  return exports;
}

}  // namespace
}  // namespace cs

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return cs::guarded(env, [&] { return cs::register_module(env, exports); });
}

#if defined(__wasm__)
// emnapi's loader registers a WebAssembly module through this entry.
extern "C" __attribute__((export_name("napi_register_wasm_v1"))) napi_value napi_register_wasm_v1(napi_env env,
                                                                                                  napi_value exports) {
  return napi_register_module_v1(env, exports);
}
#endif
