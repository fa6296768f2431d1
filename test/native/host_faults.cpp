// A substitute host for the JavaScript tests: the module's own objects, linked with the host calls
// below routed through here (ld --wrap). Each call passes through unless CS_HOST_FAULT, read at
// every call, names it as "<call>:<status>"; it then refuses with that status and does nothing.
// "complete:<status>" lets works run but completes them with that status instead of the host's.
// At exit the counts of what the module still holds are written to standard error as
// "host_faults: refs=R works=W deferreds=D" (references made and not deleted, works made and not
// deleted, promises made and not settled).
#include <node_api.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
decltype(napi_get_undefined) __real_napi_get_undefined;
decltype(napi_create_promise) __real_napi_create_promise;
decltype(napi_resolve_deferred) __real_napi_resolve_deferred;
decltype(napi_reject_deferred) __real_napi_reject_deferred;
decltype(napi_create_async_work) __real_napi_create_async_work;
decltype(napi_queue_async_work) __real_napi_queue_async_work;
decltype(napi_delete_async_work) __real_napi_delete_async_work;
decltype(napi_create_reference) __real_napi_create_reference;
decltype(napi_delete_reference) __real_napi_delete_reference;
}

namespace {

std::atomic<long> live_refs{0};
std::atomic<long> live_works{0};
std::atomic<long> live_deferreds{0};

struct Report {
  ~Report() {
    std::fprintf(stderr, "host_faults: refs=%ld works=%ld deferreds=%ld\n", live_refs.load(), live_works.load(),
                 live_deferreds.load());
  }
} report;

// The status CS_HOST_FAULT sets for `call`, or -1.
int fault(const char* call) {
  const char* wanted = std::getenv("CS_HOST_FAULT");
  if (wanted == nullptr) return -1;
  const std::size_t n = std::strlen(call);
  if (std::strncmp(wanted, call, n) != 0 || wanted[n] != ':') return -1;
  return std::atoi(wanted + n + 1);
}

struct ForcedCompletion {
  napi_async_execute_callback execute;
  napi_async_complete_callback complete;
  void* data;
  napi_status status;
};

void forced_execute(napi_env env, void* hint) {
  auto* f = static_cast<ForcedCompletion*>(hint);
  f->execute(env, f->data);
}

void forced_complete(napi_env env, napi_status, void* hint) {
  const ForcedCompletion f = *static_cast<ForcedCompletion*>(hint);
  delete static_cast<ForcedCompletion*>(hint);
  f.complete(env, f.status, f.data);
}

}  // namespace

#define CS_REFUSE(call)                                          \
  if (int status = fault(#call); status >= 0) {                  \
    return static_cast<napi_status>(status);                     \
  }

extern "C" {

napi_status __wrap_napi_get_undefined(napi_env env, napi_value* result) {
  CS_REFUSE(napi_get_undefined);
  return __real_napi_get_undefined(env, result);
}

napi_status __wrap_napi_create_promise(napi_env env, napi_deferred* deferred, napi_value* promise) {
  CS_REFUSE(napi_create_promise);
  napi_status status = __real_napi_create_promise(env, deferred, promise);
  if (status == napi_ok) ++live_deferreds;
  return status;
}

napi_status __wrap_napi_resolve_deferred(napi_env env, napi_deferred deferred, napi_value value) {
  napi_status status = __real_napi_resolve_deferred(env, deferred, value);
  if (status == napi_ok) --live_deferreds;
  return status;
}

napi_status __wrap_napi_reject_deferred(napi_env env, napi_deferred deferred, napi_value value) {
  napi_status status = __real_napi_reject_deferred(env, deferred, value);
  if (status == napi_ok) --live_deferreds;
  return status;
}

napi_status __wrap_napi_create_async_work(napi_env env, napi_value resource, napi_value name,
                                          napi_async_execute_callback execute, napi_async_complete_callback complete,
                                          void* data, napi_async_work* result) {
  CS_REFUSE(napi_create_async_work);
  napi_status status;
  if (int forced = fault("complete"); forced >= 0) {
    auto* f = new ForcedCompletion{execute, complete, data, static_cast<napi_status>(forced)};
    status = __real_napi_create_async_work(env, resource, name, forced_execute, forced_complete, f, result);
    if (status != napi_ok) delete f;
  } else {
    status = __real_napi_create_async_work(env, resource, name, execute, complete, data, result);
  }
  if (status == napi_ok) ++live_works;
  return status;
}

napi_status __wrap_napi_queue_async_work(napi_env env, napi_async_work work) {
  CS_REFUSE(napi_queue_async_work);
  return __real_napi_queue_async_work(env, work);
}

napi_status __wrap_napi_delete_async_work(napi_env env, napi_async_work work) {
  napi_status status = __real_napi_delete_async_work(env, work);
  if (status == napi_ok) --live_works;
  return status;
}

napi_status __wrap_napi_create_reference(napi_env env, napi_value value, uint32_t count, napi_ref* result) {
  napi_status status = __real_napi_create_reference(env, value, count, result);
  if (status == napi_ok) ++live_refs;
  return status;
}

napi_status __wrap_napi_delete_reference(napi_env env, napi_ref ref) {
  napi_status status = __real_napi_delete_reference(env, ref);
  if (status == napi_ok) --live_refs;
  return status;
}

}  // extern "C"
