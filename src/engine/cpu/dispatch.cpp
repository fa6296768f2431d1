/*
 * Decides whether the module may start with the current CPU choice. check() returns a refused
 * choice as an Error at once, then asks each engine part which form it takes for the chosen level
 * and runs that form's self-test, stopping at the first failure. load() runs this once and keeps
 * the outcome.
 */
#include "engine/cpu/dispatch.h"

#include <string>

#include "engine/cpu/cpu.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/lockstep.h"

namespace cs::cpu {
namespace {

std::optional<Error> check() {
  const Choice& c = choice();
  if (!c.refusal.empty()) return Error(Status::GenericFailure, c.refusal);
  auto failed = [&c](const std::string& form) {
    return Error(Status::GenericFailure, "The self-test of the " + form + " form failed on this CPU (choice " + c.name +
                                             "); set " + kEnvironmentVariable + "=portable to run without it");
  };
  const hash::Backend one = hash::backend_for(c.level);
  // A portable backend is not tested here; the checks below skip their baseline forms in the same
  // way.
  if (one != hash::Backend::Portable && !hash::self_test(one)) {
    return failed(std::string(hash::backend_name(one)) + " SHA-256");
  }
  const hash::BatchBackend batch = hash::batch_backend_for(c.level);
  if (batch != hash::BatchBackend::Portable && !hash::batch_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " batch SHA-256");
  }
  if (batch != hash::BatchBackend::Portable && !hash::prepared_lanes_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " prepared-lanes SHA-256");
  }
  if (batch != hash::BatchBackend::Portable && !hash::walk_lanes_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " lane-walk SHA-256");
  }
  const int lanes = shuffle::walk_lanes_for(c.level);
  // Four lanes is the baseline width. A width that is not supported is passed over without an
  // error.
  if (lanes != 4 && shuffle::walk_lanes_supported(lanes) && !shuffle::walk_self_test(lanes)) {
    return failed(std::to_string(lanes) + "-lane exchange walk");
  }
  const std::string_view form = shuffle::lockstep_form_for(c.level);
  if (form != "portable" && shuffle::lockstep_form_supported(form) && !shuffle::lockstep_self_test(form)) {
    return failed(std::string(form) + " lockstep");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> load() {
  // Initialising a function-local static is thread-safe, so concurrent first callers wait for one
  // run of the tests.
  static const std::optional<Error> outcome = check();
  return outcome;
}

}  // namespace cs::cpu
