// sample_candidates against a straightforward loop: short active lists, random balances, both
// widths of random values, quotients of both signs from tiny to beyond the signed 64-bit products,
// rounds up to 300 (above 255 refused), in shuffled order or in the list's own. The loop computes every shuffled
// position and random value from scratch and decides in 128-bit arithmetic, so it is exact wherever the routine must
// refuse; the two must agree on the result, or both refuse. Inputs the loop cannot finish within a bound of candidates
// (when acceptance is very rare) are skipped.
#include <fuzzer/FuzzedDataProvider.h>

#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "engine/selection/sample_candidates.h"
#include "test/libfuzzer/check.h"
#include "test/support/reference.h"

namespace {

using namespace cs;

constexpr std::uint64_t kMaxCandidates = 20000;

std::int64_t pick_i64(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return in.ConsumeIntegralInRange<std::int64_t>(-70, 70);
    case 1:
      return in.ConsumeIntegralInRange<std::int64_t>(1, 4096) * in.ConsumeIntegralInRange<std::int64_t>(1, 1000000000);
    case 2:
      return -in.ConsumeIntegralInRange<std::int64_t>(1, 4096) * in.ConsumeIntegralInRange<std::int64_t>(1, 1000000000);
    case 3: return std::numeric_limits<std::int64_t>::max() - in.ConsumeIntegralInRange<std::int64_t>(0, 3);
    case 4: return std::numeric_limits<std::int64_t>::min() + in.ConsumeIntegralInRange<std::int64_t>(0, 3);
    default: return in.ConsumeIntegral<std::int64_t>();
  }
}

// Either the indices drawn, or nullopt when the call must be refused. Returns false when the loop
// gave up after kMaxCandidates candidates.
bool reference(std::uint32_t count, const std::vector<std::uint8_t>& seed, const std::vector<std::uint32_t>& active,
               const std::vector<std::uint16_t>& balances, bool sixteen, std::int64_t max_effective,
               std::int64_t increment, std::uint32_t rounds, bool in_order,
               std::optional<std::vector<std::uint32_t>>& out, std::uint64_t& examined) {
  out.reset();
  examined = 0;
  const auto n = static_cast<std::uint32_t>(active.size());
  if (seed.size() != 32) return true;
  if (rounds > 255) return true;
  if (n == 0 && count > 0) return true;
  if (increment == 0) return true;
  if (increment == -1 && max_effective == std::numeric_limits<std::int64_t>::min()) return true;
  const std::int64_t q = max_effective / increment;
  const __int128 M = sixteen ? 65535 : 255;
  // Every product r * q with r up to M must fit in 64 bits.
  const __int128 worst = M * static_cast<__int128>(q);
  if (worst > std::numeric_limits<std::int64_t>::max() || worst < std::numeric_limits<std::int64_t>::min()) return true;
  std::vector<std::uint32_t> result;
  std::map<std::uint32_t, std::uint32_t> memo;
  for (std::uint64_t i = 0; result.size() < count; ++i) {
    if (i >= kMaxCandidates) return false;
    const auto p = static_cast<std::uint32_t>(i % n);
    auto it = memo.find(p);
    const std::uint32_t s = in_order           ? p
                            : it != memo.end() ? it->second
                                               : (memo[p] = test::reference_index(p, n, seed.data(), rounds));
    const std::uint32_t v = active[s];
    ++examined;
    if (v >= balances.size()) return true;
    std::uint8_t msg[40];
    std::memcpy(msg, seed.data(), 32);
    const std::uint64_t block = sixteen ? i / 16 : i / 32;
    for (int b = 0; b < 8; ++b) msg[32 + b] = static_cast<std::uint8_t>(block >> (8 * b));
    std::uint8_t d[32];
    hash::digest(msg, sizeof msg, d);
    const __int128 r = sixteen ? (d[2 * (i % 16)] | d[2 * (i % 16) + 1] << 8) : d[i % 32];
    if (M * balances[v] >= r * q) result.push_back(v);
  }
  out = std::move(result);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool sixteen = in.ConsumeBool();
  const auto count = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 4)
                                      : in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
  const auto rounds = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 12)
                                       : in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  // Seeds of 32 bytes nearly always; another length now and then.
  const std::size_t seed_length =
      in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<std::size_t>(0, 40) : 32;
  std::vector<std::uint8_t> seed(seed_length);
  for (auto& b : seed) b = in.ConsumeIntegral<std::uint8_t>();
  std::vector<std::uint16_t> balances(in.ConsumeIntegralInRange<std::size_t>(0, 40));
  const auto balance_max = in.PickValueInArray<std::uint16_t>({1, 32, 64, 2048, 65535});
  for (auto& b : balances) b = in.ConsumeIntegralInRange<std::uint16_t>(0, balance_max);
  std::vector<std::uint32_t> active(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  // Mostly validators that have a balance, so that most calls get somewhere.
  const bool in_range = !balances.empty() && in.ConsumeIntegralInRange<int>(0, 7) != 0;
  for (auto& v : active) {
    v = in_range ? in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(balances.size() - 1))
                 : in.ConsumeIntegral<std::uint32_t>();
  }
  const std::int64_t max_effective = pick_i64(in);
  const std::int64_t increment =
      in.ConsumeBool() ? in.PickValueInArray<std::int64_t>({1, -1, 2, 32, 1000000000}) : pick_i64(in);
  // Taken last, so that the older corpus keeps its meaning (and its shuffled order).
  const bool in_order = in.ConsumeBool();
  // After that, where the shuffled positions switch to the whole list: the standard share (which
  // sends short lists there at once), at once, or never (chunks over pages, walked again each lap).
  static const std::uint32_t standard = detail::set_whole_list_percent(0);
  detail::set_whole_list_percent(in.PickValueInArray<std::uint32_t>({standard, 0, 100000}));

  std::optional<std::vector<std::uint32_t>> expected;
  std::uint64_t examined = 0;
  if (!reference(count, seed, active, balances, sixteen, max_effective, increment, rounds, in_order, expected,
                 examined)) {
    return 0;
  }

  SamplingStats stats;
  auto got = sample_candidates(count, seed, active, balances, sixteen ? ByteCount::Two : ByteCount::One, max_effective,
                               increment, rounds, &stats, in_order ? Traversal::InOrder : Traversal::Shuffled);
  if (!expected) {
    CS_FUZZ_CHECK(!got.ok(), count, active.size());
    CS_FUZZ_CHECK(got.error().status == Status::GenericFailure && !got.error().reason.empty());
    return 0;
  }
  CS_FUZZ_CHECK(got.ok(), count, active.size());
  CS_FUZZ_CHECK(got.value() == *expected, count, got.value().size());
  // Each position is asked of the calculator at most once, and one digest serves 16 or 32 candidates.
  CS_FUZZ_CHECK(stats.candidates == examined, stats.candidates, examined);
  CS_FUZZ_CHECK(stats.calculator_queries <= (in_order ? 0 : std::min<std::uint64_t>(examined, active.size())),
                stats.calculator_queries, examined);
  const std::uint64_t per_digest = sixteen ? 16 : 32;
  const std::uint64_t blocks = (examined + per_digest - 1) / per_digest;  // computed 16 at a time
  CS_FUZZ_CHECK(stats.random_digests == (blocks + 15) / 16 * 16, stats.random_digests, examined);
  return 0;
}
