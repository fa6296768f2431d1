// The background list shuffles. Every call has one shape, in the order of its hooks:
//
//  1. The entry point (JavaScript thread) reads the three arguments, copies the indices and the seed
//     into an AsyncInnerShuffle the module owns and releases both views at once, so that JavaScript
//     may detach or rewrite its arrays while the call runs. It then makes the promise and queues a
//     PromiseWork. A host refusal on the way frees everything made so far and throws; nothing runs.
//  2. run_shuffle (a pool thread) moves the task's indices through inner_shuffle and records the
//     shuffled vector or its Error as the outcome. It never touches the env or a JavaScript value.
//  3. complete_shuffle (JavaScript thread, once per queued work, with the host's status) settles the
//     promise at most once (never when cancelled), deletes the work and frees the record on every path.
//
// Ownership of the PromiseWork: the entry point until the work is queued, then the host, then the
// completion step, which frees it. The pool thread reads `task` and writes `outcome` and nothing else,
// and the host orders 2 before 3, so no lock is needed. An environment torn down with calls in flight
// (a terminated worker) drains them: Node runs every queued work and completes it with napi_ok while
// JavaScript can no longer run, so the settling calls are refused and the record is simply freed.
#include "binding/async_shuffle.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "binding/args.h"
#include "shuffle/inner_shuffle.h"
#include "shuffle/shuffle_list_js.h"

namespace cs {

// The task of one call: module-owned copies of the caller's arrays and the plain arguments.
struct AsyncInnerShuffle {
  std::vector<std::uint32_t> active_indices;
  std::vector<std::uint8_t> seed;
  std::int32_t rounds = 0;
  bool forwards = true;
};

namespace {

struct PromiseWork {
  AsyncInnerShuffle task;
  std::optional<Result<std::vector<std::uint32_t>>> outcome;  // written once, on the pool thread
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

// One memory copy; a view without data is empty.
template <class T>
std::vector<T> copy_of(const TypedArrayRef<T>& view) {
  auto s = view.span();
  return std::vector<T>(s.data(), s.data() + s.size());
}

void run_shuffle(napi_env, void* data) {
  auto* record = static_cast<PromiseWork*>(data);
  AsyncInnerShuffle& task = record->task;
  try {
    // A negative rounds value becomes a large one and fails the rounds check.
    record->outcome.emplace(inner_shuffle(std::move(task.active_indices), task.seed,
                                          static_cast<std::uint32_t>(task.rounds), task.forwards));
  } catch (const std::bad_alloc&) {
    record->outcome.emplace(Error(Status::GenericFailure, "Out of memory"));
  } catch (...) {
    record->outcome.emplace(Error(Status::GenericFailure, "Unexpected internal failure"));
  }
}

// Rejections never look at a pending exception: a refused rejection leaves the promise pending.
void reject(napi_env env, napi_deferred deferred, Error error) {
  napi_reject_deferred(env, deferred, make_error_value(env, std::move(error)));
}

void settle(napi_env env, napi_deferred deferred, std::optional<Result<std::vector<std::uint32_t>>> outcome) {
  if (!outcome) return reject(env, deferred, Error(Status::GenericFailure, ""));  // the host ran no execute
  if (!*outcome) return reject(env, deferred, std::move(*outcome).error());
  auto array = create_uint32_array(env, std::move(*outcome).value());
  if (!array) return reject(env, deferred, std::move(array).error());
  napi_resolve_deferred(env, deferred, array.value());
}

void complete_shuffle(napi_env env, napi_status status, void* data) {
  std::unique_ptr<PromiseWork> record(static_cast<PromiseWork*>(data));
  try {
    if (status == napi_cancelled) {
      // Settles nothing: the promise stays pending.
    } else if (status != napi_ok) {
      reject(env, record->deferred, host_error(status, ""));
    } else {
      settle(env, record->deferred, std::move(record->outcome));
    }
  } catch (...) {
    // Only an allocation can fail here; an exception left pending would become uncaught.
    reject(env, record->deferred, Error(Status::GenericFailure, "Out of memory"));
  }
  napi_delete_async_work(env, record->work);
}

// A promise that was made but is never returned: resolving it frees the host's deferred and, unlike
// a rejection, cannot surface as an unhandled rejection.
void abandon(napi_env env, napi_deferred deferred) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_resolve_deferred(env, deferred, undefined);
}

template <bool Forwards>
napi_value async_list_shuffle(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = read_list_shuffle_args(env, info);
    if (!args) return fail(env, std::move(args).error());

    auto record = std::make_unique<PromiseWork>();
    record->task.active_indices = copy_of(args.value().indices);
    record->task.seed = copy_of(args.value().seed);
    record->task.rounds = args.value().rounds;
    record->task.forwards = Forwards;
    release_list_shuffle_args(std::move(args).value());

    // Until the work is queued, `record` owns the task; an early return frees both.
    napi_value resource_name = nullptr;
    napi_status status = napi_get_undefined(env, &resource_name);
    if (status != napi_ok) return fail(env, host_error(status, ""));
    napi_value promise = nullptr;
    status = napi_create_promise(env, &record->deferred, &promise);
    if (status != napi_ok) return fail(env, host_error(status, ""));
    status = napi_create_async_work(env, promise, resource_name, run_shuffle, complete_shuffle, record.get(),
                                    &record->work);
    if (status != napi_ok) {
      abandon(env, record->deferred);
      return fail(env, host_error(status, ""));
    }
    status = napi_queue_async_work(env, record->work);
    if (status != napi_ok) {
      napi_delete_async_work(env, record->work);
      abandon(env, record->deferred);
      return fail(env, host_error(status, ""));
    }
    record.release();  // the host holds it until complete_shuffle
    return promise;
  });
}

}  // namespace

napi_value async_shuffle_list(napi_env env, napi_callback_info info) { return async_list_shuffle<true>(env, info); }
napi_value async_unshuffle_list(napi_env env, napi_callback_info info) {
  return async_list_shuffle<false>(env, info);
}

}  // namespace cs
