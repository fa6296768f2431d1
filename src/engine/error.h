// The engine's failure record and result type; the binding turns an Error into a JavaScript throw or
// rejection. The statuses are numbered like the host's for 0..22 (the binding checks that at compile
// time), so that an Error's code is the name JavaScript callers already know.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace cs {

// Numbered like the host's napi_status for 0..22; Unknown stands for any other host code.
enum class Status : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

const char* status_name(Status status) noexcept;

struct Error {
  Status status = Status::GenericFailure;
  std::string reason;

  Error() = default;
  Error(Status s, std::string r) : status(s), reason(std::move(r)) {}
};

// "Status, reason", or the status name alone when the reason is empty.
std::string display(const Error& error);

// A value or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  Error& error() & { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace cs
