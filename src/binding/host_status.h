// The host's statuses and value kinds in the engine's terms: an Error's status is the host status it
// came from, so that JavaScript sees the same code names the host would give.
#pragma once

#include <node_api.h>

#include <climits>
#include <string>
#include <utility>

#include "engine/error.h"

namespace cs {

// Maps a host status code; codes outside 0..22 (negative ones too) become Unknown.
constexpr Status status_from_host_code(int code) noexcept {
  return code >= 0 && code <= 22 ? static_cast<Status>(code) : Status::Unknown;
}

constexpr Status status_from_host(napi_status status) noexcept {
  return status_from_host_code(static_cast<int>(status));
}

// The engine's numbering is the host's: a host that renumbered its statuses fails the build.
static_assert(status_from_host(napi_ok) == Status::Ok);
static_assert(status_from_host(napi_invalid_arg) == Status::InvalidArg);
static_assert(status_from_host(napi_number_expected) == Status::NumberExpected);
static_assert(status_from_host(napi_generic_failure) == Status::GenericFailure);
static_assert(status_from_host(napi_pending_exception) == Status::PendingException);
static_assert(status_from_host(napi_cancelled) == Status::Cancelled);
static_assert(status_from_host(napi_arraybuffer_expected) == Status::ArrayBufferExpected);
static_assert(status_from_host(napi_would_deadlock) == Status::WouldDeadlock);
static_assert(status_from_host(napi_no_external_buffers_allowed) == Status::NoExternalBuffersAllowed);
static_assert(status_from_host_code(23) == Status::Unknown);
static_assert(status_from_host_code(24) == Status::Unknown);
static_assert(status_from_host_code(1024) == Status::Unknown);
static_assert(status_from_host_code(INT_MAX) == Status::Unknown);
static_assert(status_from_host_code(-1) == Status::Unknown);
static_assert(status_from_host_code(INT_MIN) == Status::Unknown);

// An Error carrying a host status.
inline Error host_error(napi_status status, std::string reason) {
  return Error(status_from_host(status), std::move(reason));
}

// Names of the value kinds napi_typeof reports, for messages.
constexpr const char* value_type_name(napi_valuetype type) noexcept {
  constexpr const char* names[] = {"Undefined", "Null",   "Boolean",  "Number",   "String",
                                   "Symbol",    "Object", "Function", "External", "BigInt"};
  const int code = static_cast<int>(type);
  return code >= 0 && code < 10 ? names[code] : "Unknown";
}

}  // namespace cs
