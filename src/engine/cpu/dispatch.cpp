/*
 * Gives the one verdict that decides whether the module may load: the choice's refusal comes
 * first, then the first failed self-test, and no value means success.
 */
#include "engine/cpu/dispatch.h"

#include <string>

#include "engine/cpu/cpu.h"
#include "engine/cpu/forms.h"

namespace cs::cpu {
namespace {

std::optional<Error> check() {
  const Choice& c = choice();
  if (!c.refusal.empty()) return Error(Status::GenericFailure, c.refusal);
  // Tests a record built afresh from the chosen level, not the one in force, which may already
  // have fallen back to portable and would hide the failure.
  const std::optional<FailedSelfTest> failed = self_test(forms_for(c.level));
  if (!failed) return std::nullopt;
  // A portable form is what the others are compared with, and nothing else checks it.
  if (failed->portable) {
    return Error(Status::GenericFailure, "The self-test of the " + failed->form + " form failed (choice " + c.name +
                                             "): this build computes wrong digests and cannot be used");
  }
  return Error(Status::GenericFailure, "The self-test of the " + failed->form + " form failed on this CPU (choice " +
                                           c.name + "); set " + kEnvironmentVariable + "=" + name(Level{}) +
                                           " to run without it");
}

}  // namespace

std::optional<Error> load() {
  // A failure is kept too, so the self-tests are not run again here.
  static const std::optional<Error> outcome = check();
  return outcome;
}

}  // namespace cs::cpu
