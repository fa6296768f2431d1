// The CPU choice put in force: what the module does before it registers anything.
#pragma once

#include <optional>

#include "engine/error.h"

namespace cs::cpu {

// Once per process (thread-safe, the same answer every call): refuses a forced name this build or
// CPU cannot run (engine/cpu/cpu.h), then runs the self-tests of every form of the choice's record
// (engine/cpu/forms.h): its SHA-256 backends against known digests, its other forms against the
// portable ones. A refusal or a failed self-test is the Error, and the record in force is then
// the portable one.
std::optional<Error> load();

}  // namespace cs::cpu
