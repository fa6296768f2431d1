// The CPU choice put in force: what the module does before it registers anything.
#pragma once

#include <optional>

#include "engine/error.h"

namespace cs::cpu {

// Once per process (thread-safe, the same answer every call): refuses a forced name this build or
// CPU cannot run (engine/cpu/cpu.h), then runs the known-answer self-tests of every
// instruction-set form the choice takes: the one-block and batch SHA-256 backends, the exchange
// walk and the lockstep pass, each against known digests or the portable form. A refusal or a
// failed self-test is the Error; the parts keep their portable forms then.
std::optional<Error> load();

}  // namespace cs::cpu
