// Status codes and names as JavaScript sees them: the one table every error code comes from.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "binding/error.h"

namespace cs {
namespace {

TEST(StatusNames, EachHostCodeMapsToItsName) {
  const char* const names[] = {
      "Ok", "InvalidArg", "ObjectExpected", "StringExpected", "NameExpected", "FunctionExpected",
      "NumberExpected", "BooleanExpected", "ArrayExpected", "GenericFailure", "PendingException",
      "Cancelled", "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing", "BigintExpected", "DateExpected", "ArrayBufferExpected", "DetachableArraybufferExpected",
      "WouldDeadlock", "NoExternalBuffersAllowed"};
  for (int code = 0; code <= 22; ++code) {
    EXPECT_EQ(static_cast<int>(status_from_code(code)), code);
    EXPECT_STREQ(status_name(status_from_code(code)), names[code]) << "code " << code;
  }
}

TEST(StatusNames, CodesOutsideTheTableAreUnknown) {
  for (int code : {23, 24, 1024, INT_MAX, -1, INT_MIN}) {
    EXPECT_EQ(status_from_code(code), Status::Unknown) << "code " << code;
  }
  EXPECT_EQ(static_cast<int>(Status::Unknown), 1024);
  EXPECT_STREQ(status_name(Status::Unknown), "Unknown");
}

TEST(StatusNames, DisplayFormOmitsAnEmptyReason) {
  EXPECT_EQ(display(Error(Status::NumberExpected, "")), "NumberExpected");
  EXPECT_EQ(display(Error(Status::GenericFailure, "Shuffling seed must be 32 bytes long")),
            "GenericFailure, Shuffling seed must be 32 bytes long");
}

}  // namespace
}  // namespace cs
