// Status codes and names as JavaScript sees them: the one table every error code comes from.
#include <gtest/gtest.h>

#include <string>

#include "engine/error.h"

namespace cs {
namespace {

// Pins the text that status_name gives for codes 0 to 22 and for Unknown, and the string display
// builds from an Error. The expected strings are spelled out here rather than taken from the
// engine, so renaming or reordering a status fails a test.
TEST(StatusNames, EachHostCodeMapsToItsName) {
  // Position is the code: "Ok" sits at 0, "GenericFailure" at 9 and "NoExternalBuffersAllowed" at
  // 22, so an entry inserted midway shifts every later expectation.
  const char* const names[] = {"Ok",
                               "InvalidArg",
                               "ObjectExpected",
                               "StringExpected",
                               "NameExpected",
                               "FunctionExpected",
                               "NumberExpected",
                               "BooleanExpected",
                               "ArrayExpected",
                               "GenericFailure",
                               "PendingException",
                               "Cancelled",
                               "EscapeCalledTwice",
                               "HandleScopeMismatch",
                               "CallbackScopeMismatch",
                               "QueueFull",
                               "Closing",
                               "BigintExpected",
                               "DateExpected",
                               "ArrayBufferExpected",
                               "DetachableArraybufferExpected",
                               "WouldDeadlock",
                               "NoExternalBuffersAllowed"};
  // The bound is the last index of the 23 names and must move with the array; a larger one would
  // read past its end.
  for (int code = 0; code <= 22; ++code) {
    // Compares characters, not pointers, and carries on after a mismatch, so one run reports every
    // wrong code.
    EXPECT_STREQ(status_name(static_cast<Status>(code)), names[code]) << "code " << code;
  }
}

// Host codes outside the table map to Unknown: checked at compile time in binding/host_status.h.
TEST(StatusNames, UnknownHasItsOwnName) {
  // 1024 lies well clear of the 0 to 22 range, so Unknown cannot be mistaken for a table entry.
  EXPECT_EQ(static_cast<int>(Status::Unknown), 1024);
  EXPECT_STREQ(status_name(Status::Unknown), "Unknown");
}

TEST(StatusNames, DisplayFormOmitsAnEmptyReason) {
  // With an empty reason the ", " separator goes too, leaving the bare name.
  EXPECT_EQ(display(Error(Status::NumberExpected, "")), "NumberExpected");
  EXPECT_EQ(display(Error(Status::GenericFailure, "Shuffling seed must be 32 bytes long")),
            "GenericFailure, Shuffling seed must be 32 bytes long");
}

}  // namespace
}  // namespace cs
