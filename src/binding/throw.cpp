/*
 * Builds JavaScript Error objects from engine Error records and throws them, letting an exception
 * that is already pending win over the new record. throw_error gets its value from
 * make_error_value, and goes through fatal when the host fails to answer about, or hand over, a
 * pending exception.
 */
#include "binding/throw.h"

#include <cstdio>
#include <cstdlib>

namespace cs {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "consensus-shuffle: fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

napi_value make_error_value(napi_env env, Error error) {
  // Failures of these calls are not reported: there is no better error to make.
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code);
  // The length is passed explicitly, so the reason needs no terminating null.
  napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message);
  napi_create_error(env, code, message, &result);
  return result;
}

void throw_error(napi_env env, Error error) {
  if (error.status == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) fatal("Check exception status failed");
  if (pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      fatal("Get and clear last exception failed");
    }
    // Fetching the exception cleared it, so it is thrown again here and the caller's record is
    // dropped.
    napi_throw(env, exception);
    return;
  }
  napi_throw(env, make_error_value(env, std::move(error)));
}

napi_value no_constructor(napi_env env, napi_callback_info) {
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

}  // namespace cs
