// The background list shuffles. Every call has one shape, in the order of its hooks:
//
//  1. The entry point (JavaScript thread) reads the three arguments and runs every check on them;
//     a refused call returns a promise already rejected, having copied nothing. It then makes the
//     result's ArrayBuffer (the host allocates it, and JavaScript will own it), copies the indices
//     into it and the seed into the record, releases both views at once (so that JavaScript may
//     detach or rewrite its arrays while the call runs), holds the new buffer by a strong reference,
//     makes the promise and queues a PromiseWork. A host refusal on the way frees everything made so
//     far and throws; nothing runs.
//  2. run_shuffle (a pool thread) shuffles the buffer's memory in place: no JavaScript can reach
//     that buffer until the completion makes an array of it. It records an Error or nothing as the
//     outcome and never touches the env or a JavaScript value.
//  3. complete_shuffle (JavaScript thread, once per queued work, with the host's status) takes the
//     buffer back and deletes its reference on every path, settles the promise at most once (never
//     when cancelled) with an array over the buffer, deletes the work and frees the record.
//
// Ownership of the PromiseWork: the entry point until the work is queued, then the host, then the
// completion step, which frees it. The pool thread reads `task` and writes `outcome` and nothing else,
// and the host orders 2 before 3, so no lock is needed. An environment torn down with calls in flight
// (a terminated worker) drains them: Node runs every queued work and completes it with napi_ok while
// JavaScript can no longer run, so the settling calls are refused, the reference is deleted and the
// record is simply freed.
#include "binding/shuffle_list_async.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "binding/args.h"
#include "binding/shuffle_list.h"
#include "engine/shuffle/inner_shuffle.h"

namespace cs {

// The task of one call: the memory of the result's buffer, a copy of the seed and the plain
// arguments.
struct AsyncInnerShuffle {
  std::span<std::uint32_t> indices;
  std::vector<std::uint8_t> seed;
  std::uint32_t rounds = 0;
  bool forwards = true;
};

namespace {

// What the pool thread did with the task: whether the shuffle ran, and the Error that refused or
// failed it, if any. A host may complete a work whose shuffle never ran.
struct ShuffleOutcome {
  bool ran = false;
  std::optional<Error> failure;
};

struct PromiseWork {
  AsyncInnerShuffle task;
  std::size_t length = 0;     // of the result
  napi_ref buffer = nullptr;  // the result's ArrayBuffer, held until completion
  ShuffleOutcome outcome;     // written once, on the pool thread
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

void run_shuffle(napi_env, void* data) {
  auto* record = static_cast<PromiseWork*>(data);
  AsyncInnerShuffle& task = record->task;
  try {
    record->outcome.failure = inner_shuffle_in_place(task.indices, task.seed, task.rounds, task.forwards);
  } catch (const std::bad_alloc&) {
    record->outcome.failure = Error(Status::GenericFailure, "Out of memory");
  } catch (...) {
    record->outcome.failure = Error(Status::GenericFailure, "Unexpected internal failure");
  }
  record->outcome.ran = true;
}

// Rejects with the exception the host left pending, if any (a call that ran JavaScript which threw,
// or the host's own refusal), cleared first so that it cannot surface as uncaught; otherwise with
// the record, or whatever of it the host will make (make_error_value): a promise is never left
// pending because its error could not be made. A refused rejection leaves the promise pending.
void reject(napi_env env, napi_deferred deferred, Error error) {
  bool pending = false;
  napi_value exception = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &exception) == napi_ok && exception != nullptr) {
    napi_reject_deferred(env, deferred, exception);
    return;
  }
  napi_value value = make_error_value(env, std::move(error));
  if (value != nullptr) napi_reject_deferred(env, deferred, value);
}

// Takes the result's buffer back from its reference and deletes the reference, whatever happens.
Result<napi_value> take_buffer(napi_env env, PromiseWork& record) {
  napi_ref ref = record.buffer;
  record.buffer = nullptr;
  if (ref == nullptr) return Error(Status::GenericFailure, "The background shuffle holds no reference to its result");
  napi_value buffer = nullptr;
  napi_status status = napi_get_reference_value(env, ref, &buffer);
  napi_delete_reference(env, ref);
  if (status != napi_ok) return host_error(status, "Failed to get ArrayBuffer reference");
  if (buffer == nullptr) return Error(Status::GenericFailure, "Failed to get ArrayBuffer reference");
  return buffer;
}

void settle(napi_env env, PromiseWork& record, Result<napi_value> buffer) {
  if (!record.outcome.ran)
    return reject(env, record.deferred, Error(Status::GenericFailure, "The background shuffle never ran"));
  if (record.outcome.failure) return reject(env, record.deferred, std::move(*record.outcome.failure));
  if (!buffer) return reject(env, record.deferred, std::move(buffer).error());
  auto array = create_uint32_array(env, buffer.value(), record.length);
  if (!array) return reject(env, record.deferred, std::move(array).error());
  if (napi_resolve_deferred(env, record.deferred, array.value()) != napi_ok) {
    // Refused with an exception pending (the host threw): rejected with it rather than leaving it
    // to surface as uncaught. Refused with nothing pending, the promise stays as it is.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      reject(env, record.deferred, Error(Status::PendingException, ""));
    }
  }
}

void complete_shuffle(napi_env env, napi_status status, void* data) {
  std::unique_ptr<PromiseWork> record(static_cast<PromiseWork*>(data));
  Result<napi_value> buffer = take_buffer(env, *record);
  try {
    if (status == napi_cancelled) {
      // Settles nothing: the promise stays pending.
    } else if (status != napi_ok) {
      reject(env, record->deferred, host_error(status, "The background shuffle did not complete"));
    } else {
      settle(env, *record, std::move(buffer));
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

// A refused call: a promise rejected with `error`, nothing copied and nothing queued.
napi_value rejected_promise(napi_env env, Error error) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  napi_status status = napi_create_promise(env, &deferred, &promise);
  if (status != napi_ok) return fail(env, host_error(status, "Failed to create a promise"));
  status = napi_reject_deferred(env, deferred, make_error_value(env, std::move(error)));
  if (status != napi_ok) {
    abandon(env, deferred);
    return fail(env, host_error(status, "Failed to reject the promise"));
  }
  return promise;
}

template <bool Forwards>
napi_value async_list_shuffle(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = read_list_shuffle_args(env, info);
    if (!args) return fail(env, std::move(args).error());
    if (auto refused = std::move(args.value().refused)) {
      release_list_shuffle_args(std::move(args).value());
      return rejected_promise(env, std::move(*refused));
    }

    auto record = std::make_unique<PromiseWork>();
    const std::uint32_t rounds = args.value().rounds;
    const std::size_t length = args.value().indices.size();
    record->task.rounds = rounds;
    record->task.forwards = Forwards;
    record->length = length;
    // The seed is read only when the list is shuffled, and the check found it 32 bytes long then.
    const auto seed = args.value().seed.span();
    if (rounds != 0 && length > 1) record->task.seed.assign(seed.begin(), seed.end());
    auto out = copy_into_result(env, args.value());
    if (!out) return release_and_fail(env, std::move(args).value(), std::move(out).error());
    record->task.indices = out.value().indices;
    release_list_shuffle_args(std::move(args).value());

    // Until the work is queued, `record` owns the task and the reference; an early return frees both.
    auto drop_buffer = [&] {
      if (record->buffer != nullptr) napi_delete_reference(env, record->buffer);
      record->buffer = nullptr;
    };
    napi_status status = napi_create_reference(env, out.value().buffer, 1, &record->buffer);
    if (status != napi_ok) {
      record->buffer = nullptr;
      return fail(env, host_error(status, "Failed to create reference from ArrayBuffer"));
    }
    napi_value resource_name = nullptr;
    status = napi_get_undefined(env, &resource_name);
    if (status != napi_ok) {
      drop_buffer();
      return fail(env, host_error(status, "Failed to get undefined for the background shuffle's resource name"));
    }
    napi_value promise = nullptr;
    status = napi_create_promise(env, &record->deferred, &promise);
    if (status != napi_ok) {
      drop_buffer();
      return fail(env, host_error(status, "Failed to create a promise"));
    }
    status =
        napi_create_async_work(env, promise, resource_name, run_shuffle, complete_shuffle, record.get(), &record->work);
    if (status != napi_ok) {
      drop_buffer();
      abandon(env, record->deferred);
      return fail(env, host_error(status, "Failed to create the background shuffle's work"));
    }
    status = napi_queue_async_work(env, record->work);
    if (status != napi_ok) {
      napi_delete_async_work(env, record->work);
      drop_buffer();
      abandon(env, record->deferred);
      return fail(env, host_error(status, "Failed to queue the background shuffle"));
    }
    static_cast<void>(record.release());  // the host holds it until complete_shuffle
    return promise;
  });
}

}  // namespace

napi_value async_shuffle_list(napi_env env, napi_callback_info info) { return async_list_shuffle<true>(env, info); }
napi_value async_unshuffle_list(napi_env env, napi_callback_info info) { return async_list_shuffle<false>(env, info); }

}  // namespace cs
