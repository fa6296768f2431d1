/*
 * Turns Error records into text. status_name() maps a status to a fixed string, and display() puts
 * that name in front of the reason to make one line.
 */
#include "engine/error.h"

namespace cs {

const char* status_name(Status status) noexcept {
  // With no default label, compilers that check switches over enums can warn when a new status has
  // no case here.
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::InvalidArg: return "InvalidArg";
    case Status::ObjectExpected: return "ObjectExpected";
    case Status::StringExpected: return "StringExpected";
    case Status::NameExpected: return "NameExpected";
    case Status::FunctionExpected: return "FunctionExpected";
    case Status::NumberExpected: return "NumberExpected";
    case Status::BooleanExpected: return "BooleanExpected";
    case Status::ArrayExpected: return "ArrayExpected";
    case Status::GenericFailure: return "GenericFailure";
    case Status::PendingException: return "PendingException";
    case Status::Cancelled: return "Cancelled";
    case Status::EscapeCalledTwice: return "EscapeCalledTwice";
    case Status::HandleScopeMismatch: return "HandleScopeMismatch";
    case Status::CallbackScopeMismatch: return "CallbackScopeMismatch";
    case Status::QueueFull: return "QueueFull";
    case Status::Closing: return "Closing";
    case Status::BigintExpected: return "BigintExpected";
    case Status::DateExpected: return "DateExpected";
    case Status::ArrayBufferExpected: return "ArrayBufferExpected";
    case Status::DetachableArraybufferExpected: return "DetachableArraybufferExpected";
    case Status::WouldDeadlock: return "WouldDeadlock";
    case Status::NoExternalBuffersAllowed: return "NoExternalBuffersAllowed";
    case Status::Unknown: return "Unknown";
  }
  // Reached when the value matches no case, such as an integer cast to Status, so the result is
  // never null.
  return "Unknown";
}

std::string display(const Error& error) {
  std::string out = status_name(error.status);
  // InvalidArg with the reason "bad seed" gives "InvalidArg, bad seed"; with an empty reason it
  // gives "InvalidArg" and no trailing comma.
  if (!error.reason.empty()) {
    out += ", ";
    out += error.reason;
  }
  return out;
}

}  // namespace cs
