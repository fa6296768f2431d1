#include "binding/throw.h"

namespace cs {
namespace {

// The error value with its message and its code, or null when the host refused any piece of it.
napi_value make_whole_error(napi_env env, const Error& error) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  if (napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

// Throws the record as an Error with its message and code. When the host cannot make that value or
// throw it, napi_throw_error, which makes the same error within the host, is asked: a refused call
// must not return as if it had succeeded while anything can still be thrown.
void throw_record(napi_env env, const Error& error) {
  napi_value value = make_whole_error(env, error);
  if (value != nullptr && napi_throw(env, value) == napi_ok) return;
  napi_throw_error(env, status_name(error.status), error.reason.c_str());
}

}  // namespace

// NOLINTNEXTLINE(performance-unnecessary-value-param): the record is handed over, as fail() does.
napi_value make_error_value(napi_env env, Error error) {
  // Failures of these calls are not reported: the value is what reports the error.
  if (napi_value whole = make_whole_error(env, error)) return whole;
  // The same error made within the host, as throw_record does, and taken back at once. An exception
  // pending already (which napi_throw_error will not replace) is taken instead: it wins anyway.
  const napi_status thrown = napi_throw_error(env, status_name(error.status), error.reason.c_str());
  if (thrown == napi_ok || thrown == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_status taken = napi_get_and_clear_last_exception(env, &exception);
    // Left pending, the exception is the host's to report; nothing else can be made meanwhile.
    if (taken != napi_ok) return nullptr;
    if (exception != nullptr) return exception;
  }
  // No error at all: undefined, which still settles a promise rather than leave it pending.
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the record is handed over, as fail() does.
void throw_error(napi_env env, Error error) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    // Unknown: the record is thrown, which replaces an exception that may be pending.
    return throw_record(env, error);
  }
  // A host that said an exception was pending but left none: its record is thrown as any other.
  if (!pending) return throw_record(env, error);
  if (error.status == Status::PendingException) return;  // the host's own exception, as it is
  // Taken out and thrown again. If the host will not give it out it stays pending, and the host
  // throws it when the callback returns.
  napi_value exception = nullptr;
  if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
  if (exception == nullptr || napi_throw(env, exception) != napi_ok) throw_record(env, error);
}

napi_value no_constructor(napi_env env, napi_callback_info) {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

}  // namespace cs
