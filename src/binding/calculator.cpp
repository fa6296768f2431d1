// The class ComputeShuffledIndex: each instance owns one calculator through its wrap.
#include "binding/calculator.h"

#include <atomic>
#include <memory>

#include "binding/args.h"
#include "engine/shuffle/compute_shuffled_index.h"

namespace cs {
namespace {

// Every instance carries this tag, so that `get` never unwraps an object another module wrapped.
constexpr napi_type_tag kCalculatorTag = {0x6373b1e7d2c94f0aULL, 0x9e3f5b8a17c4d261ULL};

constexpr const char* kInitFailed = "Failed to initialize class `constructor`";
constexpr const char* kNeedsNew = "Class constructor ComputeShuffledIndex cannot be invoked without 'new'";
constexpr const char* kUnwrapFailed =
    "Failed to unwrap exclusive reference of `ComputeShuffledIndex` type from napi value";

std::atomic<std::uint64_t> made_count{0};
std::atomic<std::uint64_t> freed_count{0};

// What an instance's wrap owns. The caches live outside the JavaScript heap, so their size is
// reported to the host as external memory: a program that drops large calculators gets them
// collected as it would large arrays.
struct Instance {
  explicit Instance(ComputeShuffledIndex c) : calculator(std::move(c)) {}
  ComputeShuffledIndex calculator;
  std::int64_t reported_bytes = 0;
};

struct FreeInstance {
  void operator()(Instance* instance) const noexcept {
    delete instance;
    freed_count.fetch_add(1, std::memory_order_relaxed);
  }
};
using OwnedInstance = std::unique_ptr<Instance, FreeInstance>;

OwnedInstance new_instance(ComputeShuffledIndex calculator) {
  OwnedInstance owned(new Instance(std::move(calculator)));
  made_count.fetch_add(1, std::memory_order_relaxed);
  return owned;
}

void report_cache_growth(napi_env env, Instance& instance) {
  const auto bytes = static_cast<std::int64_t>(instance.calculator.cache_bytes());
  if (bytes == instance.reported_bytes) return;
  std::int64_t total = 0;
  if (napi_adjust_external_memory(env, bytes - instance.reported_bytes, &total) == napi_ok) {
    instance.reported_bytes = bytes;
  }
}

void finalize(napi_env env, void* data, void*) {
  auto* instance = static_cast<Instance*>(data);
  std::int64_t total = 0;
  if (instance->reported_bytes != 0) napi_adjust_external_memory(env, -instance->reported_bytes, &total);
  FreeInstance{}(instance);
}

// Wraps first and tags second, so that a tagged receiver always holds our wrap. When the tag is
// refused the wrap is taken off again; the instance is freed on every failure.
Result<napi_value> attach(napi_env env, napi_value receiver, OwnedInstance instance) {
  napi_status status = napi_wrap(env, receiver, instance.get(), finalize, nullptr, nullptr);
  if (status != napi_ok) return host_error(status, kInitFailed);
  Instance* wrapped = instance.release();
  status = napi_type_tag_object(env, receiver, &kCalculatorTag);
  if (status != napi_ok) {
    void* removed = nullptr;
    // If the wrap cannot be taken off, its finaliser still frees the instance later.
    if (napi_remove_wrap(env, receiver, &removed) == napi_ok) FreeInstance{}(wrapped);
    return host_error(status, kInitFailed);
  }
  return receiver;
}

// The tag is checked before the wrap is read: a receiver without it (another module's wrapped
// object among them) is refused with InvalidArg.
Result<Instance*> unwrap(napi_env env, napi_value receiver) {
  bool tagged = false;
  napi_status status = napi_check_object_type_tag(env, receiver, &kCalculatorTag, &tagged);
  if (status == napi_ok && !tagged) status = napi_invalid_arg;
  void* data = nullptr;
  if (status == napi_ok) status = napi_unwrap(env, receiver, &data);
  if (status != napi_ok) return host_error(status, kUnwrapFailed);
  return static_cast<Instance*>(data);
}

// The receiver's instance and the one argument of `get` and `getMany`: the receiver is examined
// before the argument is read.
struct InstanceCall {
  Instance* instance;
  napi_value argument;
};
Result<InstanceCall> instance_call(napi_env env, napi_callback_info info) {
  auto args = get_call_args<1>(env, info);
  if (!args) return std::move(args).error();
  auto instance = unwrap(env, args.value().this_value);
  if (!instance) return std::move(instance).error();
  return InstanceCall{instance.value(), args.value().argv[0]};
}

}  // namespace

napi_value compute_shuffled_index_new(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    // Called without `new`, the receiver is whatever `this` is (the global object, `exports`): it
    // is refused before anything is read, wrapped or made. Node gives no new target then; Deno
    // gives `undefined`. A construct call's new target is always a function.
    napi_value new_target = nullptr;
    napi_status target_status = napi_get_new_target(env, info, &new_target);
    napi_valuetype target_type = napi_undefined;
    if (target_status == napi_ok && new_target != nullptr) target_status = napi_typeof(env, new_target, &target_type);
    if (target_status != napi_ok) return fail(env, host_error(target_status, kInitFailed));
    if (target_type != napi_function) {
      napi_throw_type_error(env, status_name(Status::InvalidArg), kNeedsNew);
      return nullptr;
    }
    auto args = get_call_args<3>(env, info);
    if (!args) return fail(env, std::move(args).error());
    auto seed = read_uint8_slice(env, args.value().argv[0]);
    if (!seed) return fail(env, std::move(seed).error());
    auto index_count = read_u32(env, args.value().argv[1]);
    if (!index_count) return fail(env, std::move(index_count).error());
    auto rounds = read_u32(env, args.value().argv[2]);
    if (!rounds) return fail(env, std::move(rounds).error());
    // The seed's 32 bytes are copied here; later changes to the caller's array change nothing.
    auto made = ComputeShuffledIndex::create(seed.value(), index_count.value(), rounds.value());
    if (!made) return fail(env, std::move(made).error());
    // After the seed length, as the list shuffles check them; the calculator has computed nothing.
    if (rounds.value() > shuffle::kMaxRounds) return fail(env, Error(Status::GenericFailure, shuffle::kRoundsRefusal));
    auto receiver = attach(env, args.value().this_value, new_instance(std::move(made).value()));
    if (!receiver) return fail(env, std::move(receiver).error());
    return receiver.value();
  });
}

napi_value compute_shuffled_index_get(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto call = instance_call(env, info);
    if (!call) return fail(env, std::move(call).error());
    Instance& instance = *call.value().instance;
    auto index = read_u32(env, call.value().argument);
    if (!index) return fail(env, std::move(index).error());
    auto position = instance.calculator.get_checked(index.value());
    if (!position) return fail(env, std::move(position).error());
    report_cache_growth(env, instance);
    auto result = create_u32(env, position.value());
    if (!result) return fail(env, std::move(result).error());
    return result.value();
  });
}

napi_value compute_shuffled_index_get_many(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto call = instance_call(env, info);
    if (!call) return fail(env, std::move(call).error());
    Instance& instance = *call.value().instance;
    auto indices = read_uint32_slice(env, call.value().argument);
    if (!indices) return fail(env, std::move(indices).error());
    ComputeShuffledIndex& calculator = instance.calculator;
    if (auto refused = calculator.check_many(indices.value())) return fail(env, std::move(*refused));
    // The result is a buffer the host allocates, written in place. Making it cannot move the
    // argument's memory: the argument is held on the call's stack and array memory stays put.
    const std::size_t count = indices.value().size();
    auto result = create_index_buffer(env, count);
    if (!result) return fail(env, std::move(result).error());
    calculator.get_many(indices.value(), result.value().indices.data());
    report_cache_growth(env, instance);
    auto array = create_uint32_array(env, result.value().buffer, count);
    if (!array) return fail(env, std::move(array).error());
    return array.value();
  });
}

CalculatorCounts calculator_counts() noexcept {
  return {made_count.load(std::memory_order_relaxed), freed_count.load(std::memory_order_relaxed)};
}

}  // namespace cs
