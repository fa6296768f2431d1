// Turning Error records into JavaScript errors.
#pragma once

#include <node_api.h>

#include <new>

#include "binding/host_status.h"
#include "engine/error.h"

namespace cs {

// A JavaScript Error whose message is the reason and whose code is the status name, for a rejection.
// When the host refuses a piece of it, the same error made by the host's napi_throw_error (or an
// exception already pending); failing that, undefined. Null only when the host refuses even that,
// or leaves an exception pending that it will not give out.
napi_value make_error_value(napi_env env, Error error);

// Throws the record unless an exception is already pending, which then wins (a PendingException
// record with nothing pending is thrown as any other). Whatever host call fails on the way,
// something is thrown or left pending: a refused call never returns as if it had succeeded.
void throw_error(napi_env env, Error error);

// Throws the record and gives the null value a failed callback returns.
inline napi_value fail(napi_env env, Error error) {
  throw_error(env, std::move(error));
  return nullptr;
}

// Constructor of an exported class that has none.
napi_value no_constructor(napi_env env, napi_callback_info info);

}  // namespace cs

namespace cs {

// Runs a callback body so that no C++ exception reaches the host: an allocation failure becomes
// a thrown JavaScript error.
template <class Body>
napi_value guarded(napi_env env, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    throw_error(env, Error(Status::GenericFailure, "Out of memory"));
  } catch (...) {
    throw_error(env, Error(Status::GenericFailure, "Unexpected internal failure"));
  }
  return nullptr;
}

}  // namespace cs
