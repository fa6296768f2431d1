// Fault-injecting host for tests. The test module links the module's own objects with
// -Wl,--wrap=<name> for every call in napi_calls.def, so each Node-API call the module makes lands
// in __wrap_<name> here and goes on to Node (__real_<name>) unless a fault is armed for it.
// The module's entry is compiled renamed (cs_registered_entry); the entry below arms the faults
// named in CS_FAULTS, makes the self-test named in CS_FAIL_SELF_TEST fail, takes CS_MEMORY_LIMIT
// for the memory the process may have, calls it, and adds a non-enumerable `__faults` control
// object.
//
// All state is process-global and fixed-size: the host never allocates with operator new, so the
// module's live-allocation count (operator new minus operator delete, counted here) is exact.
#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "engine/cpu/cpu.h"
#include "engine/memory_limit.h"

extern "C" {
#define CS_NAPI(name, params, args) napi_status __real_##name params;
#include "napi_calls.def"
#undef CS_NAPI
}

#define CS_NAPI(name, params, args) \
  static_assert(std::is_same_v<decltype(&__real_##name), decltype(&name)>, #name " differs from node_api.h");
#include "napi_calls.def"
#undef CS_NAPI

extern "C" napi_value cs_registered_entry(napi_env env, napi_value exports);

namespace {

enum Fn : int {
#define CS_NAPI(name, params, args) fn_##name,
#include "napi_calls.def"
#undef CS_NAPI
  fn_count
};

constexpr const char* kNames[fn_count] = {
#define CS_NAPI(name, params, args) #name,
#include "napi_calls.def"
#undef CS_NAPI
};

int fn_from_name(const char* name, std::size_t length) {
  for (int i = 0; i < fn_count; ++i) {
    if (std::strlen(kNames[i]) == length && std::memcmp(kNames[i], name, length) == 0) return i;
  }
  return -1;
}

// ---- counters -------------------------------------------------------------------------------

std::atomic<long> g_allocations{0};      // live blocks of the module's operator new
std::atomic<long> g_fail_allocation{0};  // the n-th operator new from now throws (0: none)

struct Counters {
  long calls[fn_count];
  long refs_created, refs_deleted;
  long wraps_created, wraps_finalized, wraps_removed;
  long promises_created, resolved, rejected;
  long works_created, works_queued, works_completed, works_deleted;
  long external_memory;  // the net of the module's accepted napi_adjust_external_memory changes
};
Counters g_counters;

// ---- armed faults ---------------------------------------------------------------------------

struct Fault {
  bool active;
  int fn;
  long remaining;  // calls until the first failing one (1: the next call)
  long times;      // failing calls in a row; 0 means every call from then on
  int status;      // any int: out-of-range codes are part of what is tested
  napi_env env;
  napi_ref throws;  // a value thrown into the host before the status is returned, or null
  bool finalize;    // runs the finalizer passed to napi_wrap before refusing it
};
constexpr int kMaxFaults = 32;
Fault g_faults[kMaxFaults];

void retire(Fault& f) {
  if (f.throws != nullptr) __real_napi_delete_reference(f.env, f.throws);
  f = Fault{};
}

bool arm(int fn, long nth, int status, long times, napi_env env, napi_ref throws, bool finalize) {
  for (Fault& f : g_faults) {
    if (f.active) continue;
    f = Fault{true, fn, nth < 1 ? 1 : nth, times < 0 ? 0 : times, status, env, throws, finalize};
    return true;
  }
  return false;
}

void disarm_all() {
  for (Fault& f : g_faults) {
    if (f.active) retire(f);
  }
  g_fail_allocation = 0;
}

// Counts the call and decides whether it fails; every armed fault of `fn` sees every call.
bool injected(int fn, napi_env env, int* out, bool* finalize) {
  ++g_counters.calls[fn];
  bool fire = false;
  for (Fault& f : g_faults) {
    if (!f.active || f.fn != fn) continue;
    if (f.remaining > 1) {
      --f.remaining;
      continue;
    }
    if (!fire) {
      fire = true;
      *out = f.status;
      *finalize = f.finalize;
      if (f.throws != nullptr) {
        napi_value value = nullptr;
        __real_napi_get_reference_value(env, f.throws, &value);
        __real_napi_throw(env, value);
      }
    }
    if (f.times > 0 && --f.times == 0) retire(f);
  }
  return fire;
}

// ---- finalizer and async-work trampolines ---------------------------------------------------

struct FinalizerHop {
  node_api_basic_finalize cb;
  void* hint;
  long* counter;
  void* native;  // the wrapped pointer, by which napi_remove_wrap finds the hop of its wrap
  FinalizerHop* prev;
  FinalizerHop* next;
};

FinalizerHop* g_live_hops = nullptr;  // every hop handed to Node and not yet finalized or removed

FinalizerHop* new_hop(node_api_basic_finalize cb, void* hint, long* counter, void* native = nullptr) {
  auto* hop = static_cast<FinalizerHop*>(std::malloc(sizeof(FinalizerHop)));
  if (hop == nullptr) std::abort();
  *hop = FinalizerHop{cb, hint, counter, native, nullptr, g_live_hops};
  if (g_live_hops != nullptr) g_live_hops->prev = hop;
  g_live_hops = hop;
  return hop;
}

void free_hop(FinalizerHop* hop) {
  if (hop->prev != nullptr) hop->prev->next = hop->next;
  if (hop->next != nullptr) hop->next->prev = hop->prev;
  if (g_live_hops == hop) g_live_hops = hop->next;
  std::free(hop);
}

// The hop of the call now being forwarded: a host may run the finalizer of a wrap it refuses
// during the call, and the forwarder frees the hop after.
FinalizerHop* g_hop_in_call = nullptr;

void finalize_hop(napi_env env, void* data, void* hint) {
  auto* hop = static_cast<FinalizerHop*>(hint);
  ++*hop->counter;
  if (hop->cb != nullptr) hop->cb(env, data, hop->hint);
  if (hop != g_hop_in_call) free_hop(hop);
}

napi_status forward_with_hop(FinalizerHop* hop, long* created, auto&& call) {
  g_hop_in_call = hop;
  napi_status s = call(hop);
  g_hop_in_call = nullptr;
  if (s == napi_ok) {
    ++*created;
  } else {
    free_hop(hop);
  }
  return s;
}

struct CompletionOverride {
  bool armed;
  int status;
  bool run_execute;
};
CompletionOverride g_next_completion;

struct WorkSlot {
  bool in_use;
  bool completing;
  napi_async_work work;
  napi_async_execute_callback execute;
  napi_async_complete_callback complete;
  void* data;
  CompletionOverride override_;
};
constexpr int kMaxWorks = 1024;
WorkSlot g_works[kMaxWorks];

void work_execute(napi_env env, void* data) {
  auto* slot = static_cast<WorkSlot*>(data);
  if (slot->override_.armed && !slot->override_.run_execute) return;  // as a work cancelled before it ran
  slot->execute(env, slot->data);
}

void work_complete(napi_env env, napi_status status, void* data) {
  auto* slot = static_cast<WorkSlot*>(data);
  ++g_counters.works_completed;
  if (slot->override_.armed) status = static_cast<napi_status>(slot->override_.status);
  slot->completing = true;
  slot->complete(env, status, slot->data);
  *slot = WorkSlot{};
}

// ---- forwarders: the real call, plus bookkeeping where a count is kept ----------------------

template <int F, class Real, class... A>
napi_status forward(std::integral_constant<int, F>, Real real, A... a) {
  return real(a...);
}

template <int F>
using Tag = std::integral_constant<int, F>;

napi_status forward(Tag<fn_napi_create_reference>, decltype(&__real_napi_create_reference), napi_env env,
                    napi_value value, uint32_t count, napi_ref* result) {
  napi_status s = __real_napi_create_reference(env, value, count, result);
  if (s == napi_ok) ++g_counters.refs_created;
  return s;
}

napi_status forward(Tag<fn_napi_delete_reference>, decltype(&__real_napi_delete_reference), napi_env env,
                    napi_ref ref) {
  napi_status s = __real_napi_delete_reference(env, ref);
  if (s == napi_ok) ++g_counters.refs_deleted;
  return s;
}

napi_status forward(Tag<fn_napi_wrap>, decltype(&__real_napi_wrap), napi_env env, napi_value object, void* native,
                    node_api_basic_finalize cb, void* hint, napi_ref* result) {
  return forward_with_hop(
      new_hop(cb, hint, &g_counters.wraps_finalized, native), &g_counters.wraps_created,
      [&](FinalizerHop* hop) { return __real_napi_wrap(env, object, native, finalize_hop, hop, result); });
}

napi_status forward(Tag<fn_napi_adjust_external_memory>, decltype(&__real_napi_adjust_external_memory), napi_env env,
                    int64_t change, int64_t* adjusted) {
  napi_status s = __real_napi_adjust_external_memory(env, change, adjusted);
  if (s == napi_ok) g_counters.external_memory += change;
  return s;
}

// A removed wrap's finalizer never runs: its hop goes with it.
napi_status forward(Tag<fn_napi_remove_wrap>, decltype(&__real_napi_remove_wrap), napi_env env, napi_value object,
                    void** result) {
  void* native = nullptr;
  napi_status s = __real_napi_remove_wrap(env, object, &native);
  if (s != napi_ok) return s;
  if (result != nullptr) *result = native;
  ++g_counters.wraps_removed;
  for (FinalizerHop* hop = g_live_hops; hop != nullptr; hop = hop->next) {
    if (hop->native == native && hop->counter == &g_counters.wraps_finalized) {
      free_hop(hop);
      break;
    }
  }
  return s;
}

// A fault armed with `finalize` runs the finalizer of the refused call first.
template <int F, class... A>
void finalize_refused(std::integral_constant<int, F>, A...) {}

void finalize_refused(Tag<fn_napi_wrap>, napi_env env, napi_value, void* native, node_api_basic_finalize cb, void* hint,
                      napi_ref*) {
  ++g_counters.wraps_finalized;
  if (cb != nullptr) cb(env, native, hint);
}

napi_status forward(Tag<fn_napi_create_promise>, decltype(&__real_napi_create_promise), napi_env env,
                    napi_deferred* deferred, napi_value* promise) {
  napi_status s = __real_napi_create_promise(env, deferred, promise);
  if (s == napi_ok) ++g_counters.promises_created;
  return s;
}

napi_status forward(Tag<fn_napi_resolve_deferred>, decltype(&__real_napi_resolve_deferred), napi_env env,
                    napi_deferred deferred, napi_value value) {
  napi_status s = __real_napi_resolve_deferred(env, deferred, value);
  if (s == napi_ok) ++g_counters.resolved;
  return s;
}

napi_status forward(Tag<fn_napi_reject_deferred>, decltype(&__real_napi_reject_deferred), napi_env env,
                    napi_deferred deferred, napi_value value) {
  napi_status s = __real_napi_reject_deferred(env, deferred, value);
  if (s == napi_ok) ++g_counters.rejected;
  return s;
}

napi_status forward(Tag<fn_napi_create_async_work>, decltype(&__real_napi_create_async_work), napi_env env,
                    napi_value resource, napi_value name, napi_async_execute_callback execute,
                    napi_async_complete_callback complete, void* data, napi_async_work* result) {
  WorkSlot* slot = nullptr;
  for (WorkSlot& w : g_works) {
    if (!w.in_use) {
      slot = &w;
      break;
    }
  }
  if (slot == nullptr) {
    std::fprintf(stderr, "fault host: more than %d async works in flight\n", kMaxWorks);
    std::abort();
  }
  *slot = WorkSlot{true, false, nullptr, execute, complete, data, g_next_completion};
  napi_status s = __real_napi_create_async_work(env, resource, name, work_execute, work_complete, slot, result);
  if (s != napi_ok) {
    *slot = WorkSlot{};
    return s;
  }
  g_next_completion = CompletionOverride{};
  slot->work = *result;
  ++g_counters.works_created;
  return s;
}

napi_status forward(Tag<fn_napi_queue_async_work>, decltype(&__real_napi_queue_async_work), napi_env env,
                    napi_async_work work) {
  napi_status s = __real_napi_queue_async_work(env, work);
  if (s == napi_ok) ++g_counters.works_queued;
  return s;
}

napi_status forward(Tag<fn_napi_delete_async_work>, decltype(&__real_napi_delete_async_work), napi_env env,
                    napi_async_work work) {
  napi_status s = __real_napi_delete_async_work(env, work);
  if (s != napi_ok) return s;
  ++g_counters.works_deleted;
  // A work deleted without ever completing frees its slot here; one deleted by its own completion
  // frees it when that completion returns.
  for (WorkSlot& w : g_works) {
    if (w.in_use && w.work == work && !w.completing) w = WorkSlot{};
  }
  return s;
}

}  // namespace

// ---- the wrappers the linker routes the module's calls to -----------------------------------

extern "C" {
#define CS_NAPI(name, params, args)                                                        \
  napi_status __wrap_##name params {                                                       \
    int injected_status;                                                                   \
    bool finalize = false;                                                                 \
    if (injected(fn_##name, env, &injected_status, &finalize)) {                           \
      if (finalize) [&](auto... a) { finalize_refused(Tag<fn_##name>{}, a...); } args;     \
      return static_cast<napi_status>(injected_status);                                    \
    }                                                                                      \
    return [&](auto... a) { return forward(Tag<fn_##name>{}, __real_##name, a...); } args; \
  }
#include "napi_calls.def"
#undef CS_NAPI
}

// From here on the host calls Node only through __real_: a plain call of a wrapped function would
// go through its own wrapper, counted and faulted like the module's.
#define CS_PRAGMA(x) _Pragma(#x)
#define CS_NAPI(name, params, args) CS_PRAGMA(GCC poison name)
#include "napi_calls.def"
#undef CS_NAPI

// ---- the module's allocations ---------------------------------------------------------------

namespace {

void* counted_allocate(std::size_t n) {
  long due = g_fail_allocation.load(std::memory_order_relaxed);
  if (due > 0 && g_fail_allocation.fetch_sub(1, std::memory_order_relaxed) == 1) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_allocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_allocate(n); }
void* operator new[](std::size_t n) { return counted_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

// ---- the control object ---------------------------------------------------------------------

namespace {

napi_value undefined_value(napi_env env) {
  napi_value v = nullptr;
  __real_napi_get_undefined(env, &v);
  return v;
}

napi_value number(napi_env env, double value) {
  napi_value v = nullptr;
  napi_create_double(env, value, &v);
  return v;
}

void set(napi_env env, napi_value object, const char* name, napi_value value) {
  __real_napi_set_named_property(env, object, name, value);
}

bool control_error(napi_env env, const char* message) {
  __real_napi_throw_type_error(env, nullptr, message);
  return false;
}

struct Args {
  std::size_t argc = 4;
  napi_value argv[4] = {};
};

Args args_of(napi_env env, napi_callback_info info) {
  Args a;
  __real_napi_get_cb_info(env, info, &a.argc, a.argv, nullptr, nullptr);
  return a;
}

bool read_fn(napi_env env, napi_value value, int* fn) {
  char name[96];
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, name, sizeof name, &length) != napi_ok) {
    return control_error(env, "fault host: a Node-API function name is expected");
  }
  *fn = fn_from_name(name, length);
  if (*fn < 0) return control_error(env, "fault host: that function is not wrapped");
  return true;
}

bool read_long(napi_env env, napi_value value, long* out) {
  double d = 0;
  if (napi_get_value_double(env, value, &d) != napi_ok) return control_error(env, "fault host: a number is expected");
  *out = static_cast<long>(d);
  return true;
}

napi_value named(napi_env env, napi_value object, const char* name) {
  napi_value v = nullptr;
  napi_get_named_property(env, object, name, &v);
  return v;
}

bool is_undefined(napi_env env, napi_value v) {
  napi_valuetype t = napi_undefined;
  __real_napi_typeof(env, v, &t);
  return t == napi_undefined;
}

// arm(name, nth, status, { times, throws, finalize }): the nth call of `name` from now fails with
// `status` without doing anything; `times` failing calls in a row (0: all from then on, default 1);
// `throws` is a value the host throws first, as a call that ran JavaScript which threw; `finalize`
// runs the finalizer given to napi_wrap before refusing.
napi_value control_arm(napi_env env, napi_callback_info info) {
  Args a = args_of(env, info);
  int fn = 0;
  long nth = 0;
  long status = 0;
  long times = 1;
  bool finalize = false;
  napi_ref throws = nullptr;
  if (!read_fn(env, a.argv[0], &fn) || !read_long(env, a.argv[1], &nth) || !read_long(env, a.argv[2], &status)) {
    return nullptr;
  }
  if (a.argc > 3 && !is_undefined(env, a.argv[3])) {
    napi_value t = named(env, a.argv[3], "times");
    if (!is_undefined(env, t) && !read_long(env, t, &times)) return nullptr;
    napi_value f = named(env, a.argv[3], "finalize");
    if (!is_undefined(env, f)) __real_napi_get_value_bool(env, f, &finalize);
    napi_value thrown = named(env, a.argv[3], "throws");
    if (!is_undefined(env, thrown) && __real_napi_create_reference(env, thrown, 1, &throws) != napi_ok) {
      control_error(env, "fault host: `throws` must be an object");
      return nullptr;
    }
  }
  if (!arm(fn, nth, static_cast<int>(status), times, env, throws, finalize)) {
    control_error(env, "fault host: too many faults armed");
  }
  return undefined_value(env);
}

napi_value control_disarm(napi_env env, napi_callback_info) {
  disarm_all();
  g_next_completion = CompletionOverride{};
  return undefined_value(env);
}

napi_value control_calls(napi_env env, napi_callback_info info) {
  Args a = args_of(env, info);
  int fn = 0;
  if (!read_fn(env, a.argv[0], &fn)) return nullptr;
  return number(env, static_cast<double>(g_counters.calls[fn]));
}

napi_value control_stats(napi_env env, napi_callback_info) {
  napi_value out = nullptr;
  __real_napi_create_object(env, &out);
  const Counters& c = g_counters;
  const std::pair<const char*, long> rows[] = {
      {"allocations", g_allocations.load()},
      {"refsCreated", c.refs_created},
      {"refsDeleted", c.refs_deleted},
      {"wrapsCreated", c.wraps_created},
      {"wrapsFinalized", c.wraps_finalized},
      {"wrapsRemoved", c.wraps_removed},
      {"promisesCreated", c.promises_created},
      {"resolved", c.resolved},
      {"rejected", c.rejected},
      {"worksCreated", c.works_created},
      {"worksQueued", c.works_queued},
      {"worksCompleted", c.works_completed},
      {"worksDeleted", c.works_deleted},
      {"externalMemory", c.external_memory},
  };
  for (const auto& [name, value] : rows) set(env, out, name, number(env, static_cast<double>(value)));
  return out;
}

// nextCompletion(status, { execute }): the next async work created completes with `status` in
// place of the host's; with `execute: false` its execute step is skipped, as for a work cancelled
// before it started.
napi_value control_next_completion(napi_env env, napi_callback_info info) {
  Args a = args_of(env, info);
  long status = 0;
  if (!read_long(env, a.argv[0], &status)) return nullptr;
  bool run_execute = true;
  if (a.argc > 1 && !is_undefined(env, a.argv[1])) {
    napi_value e = named(env, a.argv[1], "execute");
    if (!is_undefined(env, e)) __real_napi_get_value_bool(env, e, &run_execute);
  }
  g_next_completion = CompletionOverride{true, static_cast<int>(status), run_execute};
  return undefined_value(env);
}

// failAllocation(nth): the nth operator new of the module from now throws std::bad_alloc.
napi_value control_fail_allocation(napi_env env, napi_callback_info info) {
  Args a = args_of(env, info);
  long nth = 0;
  if (!read_long(env, a.argv[0], &nth)) return nullptr;
  g_fail_allocation = nth;
  return undefined_value(env);
}

napi_value noop_callback(napi_env, napi_callback_info) { return nullptr; }

// What Node answers to the calls the module makes while an exception is pending.
napi_value control_pending_probe(napi_env env, napi_callback_info) {
  napi_value target = nullptr;
  napi_value value = nullptr;
  __real_napi_create_object(env, &target);
  __real_napi_create_uint32(env, 1, &value);
  napi_value typed = nullptr;
  napi_value buffer = nullptr;
  __real_napi_create_arraybuffer(env, 4, nullptr, &buffer);
  __real_napi_create_typedarray(env, napi_uint32_array, 1, buffer, 0, &typed);

  __real_napi_throw_error(env, nullptr, "probe");
  napi_status s[16];
  napi_value out = nullptr;
  int i = 0;
  s[i++] = __real_napi_set_named_property(env, target, "x", value);
  s[i++] = __real_napi_create_function(env, "f", 1, noop_callback, nullptr, &out);
  s[i++] = __real_napi_define_class(env, "C", 1, noop_callback, nullptr, 0, nullptr, &out);
  s[i++] = __real_napi_create_object(env, &out);
  s[i++] = __real_napi_create_uint32(env, 1, &out);
  napi_ref ref = nullptr;
  s[i++] = __real_napi_create_reference(env, typed, 1, &ref);
  if (ref != nullptr) __real_napi_delete_reference(env, ref);
  napi_typedarray_type type;
  std::size_t length = 0;
  s[i++] = __real_napi_get_typedarray_info(env, typed, &type, &length, nullptr, nullptr, nullptr);
  s[i++] = __real_napi_create_arraybuffer(env, 4, nullptr, &out);
  s[i++] = __real_napi_create_typedarray(env, napi_uint32_array, 1, buffer, 0, &out);
  napi_deferred deferred = nullptr;
  s[i++] = __real_napi_create_promise(env, &deferred, &out);
  s[i++] = __real_napi_throw(env, value);
  bool pending = false;
  s[i++] = __real_napi_is_exception_pending(env, &pending);
  napi_value exception = nullptr;
  __real_napi_get_and_clear_last_exception(env, &exception);
  if (deferred != nullptr) __real_napi_resolve_deferred(env, deferred, value);

  const char* names[] = {"napi_set_named_property",
                         "napi_create_function",
                         "napi_define_class",
                         "napi_create_object",
                         "napi_create_uint32",
                         "napi_create_reference",
                         "napi_get_typedarray_info",
                         "napi_create_arraybuffer",
                         "napi_create_typedarray",
                         "napi_create_promise",
                         "napi_throw",
                         "napi_is_exception_pending"};
  napi_value result = nullptr;
  __real_napi_create_object(env, &result);
  for (int k = 0; k < i; ++k) set(env, result, names[k], number(env, s[k]));
  return result;
}

napi_value make_control(napi_env env) {
  napi_value control = nullptr;
  __real_napi_create_object(env, &control);
  napi_value wrapped = nullptr;
  napi_create_array_with_length(env, fn_count, &wrapped);
  for (int i = 0; i < fn_count; ++i) {
    napi_value name = nullptr;
    __real_napi_create_string_utf8(env, kNames[i], NAPI_AUTO_LENGTH, &name);
    napi_set_element(env, wrapped, i, name);
  }
  napi_value sanitized = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  __real_napi_get_boolean(env, true, &sanitized);
#else
  __real_napi_get_boolean(env, false, &sanitized);
#endif
  const napi_property_descriptor methods[] = {
      {"wrapped", nullptr, nullptr, nullptr, nullptr, wrapped, napi_enumerable, nullptr},
      // Under the sanitizers a status outside napi_status's range is itself undefined behaviour.
      {"sanitized", nullptr, nullptr, nullptr, nullptr, sanitized, napi_enumerable, nullptr},
      {"arm", nullptr, control_arm, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"disarm", nullptr, control_disarm, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"calls", nullptr, control_calls, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"stats", nullptr, control_stats, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"nextCompletion", nullptr, control_next_completion, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"failAllocation", nullptr, control_fail_allocation, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"pendingProbe", nullptr, control_pending_probe, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  __real_napi_define_properties(env, control, sizeof methods / sizeof methods[0], methods);
  return control;
}

// CS_FAULTS="napi_create_function@3=9,napi_set_named_property@1=1*0": name@nth=status, with an
// optional *times (0: every call from then on).
void arm_from_environment(napi_env env) {
  const char* setting = std::getenv("CS_FAULTS");
  if (setting == nullptr) return;
  while (*setting != '\0') {
    const char* at = std::strchr(setting, '@');
    if (at == nullptr) break;
    int fn = fn_from_name(setting, static_cast<std::size_t>(at - setting));
    char* end = nullptr;
    long nth = std::strtol(at + 1, &end, 10);
    long status = *end == '=' ? std::strtol(end + 1, &end, 10) : 9;
    long times = *end == '*' ? std::strtol(end + 1, &end, 10) : 1;
    if (fn < 0) {
      std::fprintf(stderr, "fault host: CS_FAULTS names an unwrapped function\n");
      std::abort();
    }
    arm(fn, nth, static_cast<int>(status), times, env, nullptr, false);
    setting = std::strchr(end, ',');
    if (setting == nullptr) break;
    ++setting;
  }
}

bool g_environment_read = false;

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // The controls go on first, so that they are there even when the load throws.
  const napi_property_descriptor control = {"__faults", nullptr,           nullptr,      nullptr,
                                            nullptr,    make_control(env), napi_default, nullptr};
  __real_napi_define_properties(env, exports, 1, &control);
  if (!g_environment_read) {
    g_environment_read = true;
    arm_from_environment(env);
    // CS_FAIL_SELF_TEST="16-lane exchange walk": that form's self-test fails at the load.
    if (const char* form = std::getenv("CS_FAIL_SELF_TEST")) cs::cpu::fail_self_test_for_tests(form);
    // CS_MEMORY_LIMIT=BYTES: the memory the process may have, in place of what the engine reads.
    if (const char* bytes = std::getenv("CS_MEMORY_LIMIT"))
      cs::memory::set_limit_for_tests(std::strtoull(bytes, nullptr, 10));
  }
  return cs_registered_entry(env, exports);
}
