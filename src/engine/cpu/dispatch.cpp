#include "engine/cpu/dispatch.h"

#include <string>

#include "engine/cpu/cpu.h"
#include "engine/hash/sha256.h"
#include "engine/selection/sample_candidates.h"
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
  // The portable forms where the choice uses them: the others are compared with them, and
  // nothing else checks them.
  auto failed_portable = [&c](const std::string& form) {
    return Error(Status::GenericFailure, "The self-test of the " + form + " form failed (choice " + c.name +
                                             "): this build computes wrong digests and cannot be used");
  };
  const hash::Backend one = hash::backend_for(c.level);
  if (one == hash::Backend::Portable && !hash::self_test(one)) return failed_portable("portable SHA-256");
  if (one != hash::Backend::Portable && !hash::self_test(one)) {
    return failed(std::string(hash::backend_name(one)) + " SHA-256");
  }
  const hash::BatchBackend batch = hash::batch_backend_for(c.level);
  const hash::BatchBackend portable = hash::BatchBackend::Portable;
  if (batch == portable && !hash::batch_self_test(portable)) return failed_portable("portable batch SHA-256");
  if (batch == portable && !hash::prepared_lanes_self_test(portable)) {
    return failed_portable("portable prepared-lanes SHA-256");
  }
  if (batch == portable && !hash::walk_lanes_self_test(portable)) return failed_portable("portable lane-walk SHA-256");
  if (batch != portable && !hash::batch_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " batch SHA-256");
  }
  if (batch != portable && !hash::prepared_lanes_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " prepared-lanes SHA-256");
  }
  if (batch != portable && !hash::walk_lanes_self_test(batch)) {
    return failed(std::string(hash::batch_backend_name(batch)) + " lane-walk SHA-256");
  }
  const int lanes = shuffle::walk_lanes_for(c.level);
  if (lanes != 4 && shuffle::walk_lanes_supported(lanes) && !shuffle::walk_self_test(lanes)) {
    return failed(std::to_string(lanes) + "-lane exchange walk");
  }
  if (c.level.wasm_simd128 && !shuffle::walk_wasm_simd128_self_test()) return failed("wasm_simd128 exchange walk");
  const std::string_view form = shuffle::lockstep_form_for(c.level);
  if (form != "portable" && shuffle::lockstep_form_supported(form) && !shuffle::lockstep_self_test(form)) {
    return failed(std::string(form) + " lockstep");
  }
  if (c.level.avx2 && in_order_vector_test_built() && !in_order_vector_self_test()) return failed("avx2 sampler");
  // The NEON test comes with the NEON lockstep pass: every choice of an arm64 build.
  if (form == "neon" && in_order_vector_test_built() && !in_order_vector_self_test()) return failed("neon sampler");
  return std::nullopt;
}

}  // namespace

std::optional<Error> load() {
  static const std::optional<Error> outcome = check();
  return outcome;
}

}  // namespace cs::cpu
