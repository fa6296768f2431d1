// The portable lockstep pass and the choice of form. Built with no instruction-set flags.
#include "engine/shuffle/lockstep.h"

#include <atomic>
#include <bit>

namespace cs::shuffle {
namespace {

using Page = std::uint64_t;

template <int kLayout>
inline const Page* page_of(const void* pages, std::uint32_t position) noexcept {
  if constexpr (kLayout == 0) {
    return static_cast<const Page* const*>(pages)[0];
  } else if constexpr (kLayout == 1) {
    return static_cast<const Page* const*>(pages)[position >> 16];
  } else {
    return static_cast<const Page* const* const*>(pages)[position >> 24][(position >> 16) & 0xff];
  }
}

inline std::uint32_t decision(const Page* page, std::uint32_t position) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint32_t>(page[(position >> 6) & 0x3ff] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page);
    return (bytes[(position >> 3) & 0x1fff] >> (position & 7)) & 1;
  }
}

inline std::uint32_t present(const Page* page, std::uint32_t position) noexcept {
  return reinterpret_cast<const std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>((position >> 8) & 0xff)] != 0;
}

// `bit` (0 or 1) ? if_set : if_clear as a mask: GCC turns the conditional form into a branch here,
// and no predictor can guess decision bits.
inline std::uint32_t select(std::uint32_t bit, std::uint32_t if_set, std::uint32_t if_clear) noexcept {
  return if_clear ^ ((if_set ^ if_clear) & (0 - bit));
}

// (pivot + n - x) mod n in 32 bits: the true value is below n, so the wrap-around is exact.
inline std::uint32_t flip_of(std::uint32_t pivot, std::uint32_t n, std::uint32_t x) noexcept {
  return pivot - x + (x > pivot ? n : 0);
}

// Each lane's loads depend only on its own position, so the core keeps many lanes' misses in
// flight.
template <int kLayout, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  const std::uint32_t pivot = round.pivot, n = round.n;
  std::size_t left = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t at = x[i];
    const std::uint32_t flip = flip_of(pivot, n, at);
    const std::uint32_t position = at > flip ? at : flip;
    const Page* page = page_of<kLayout>(round.pages, position);
    std::uint32_t bit = decision(page, position);
    if constexpr (kChecked) {
      const std::uint32_t have = present(page, position);
      pending[left] = static_cast<std::uint32_t>(i);
      left += have ^ 1;
      bit &= have;
    }
    x[i] = select(bit, flip, at);
  }
  return left;
}

template <int kLayout>
std::size_t pass_of(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  return round.checked ? pass<kLayout, true>(x, count, round, pending) : pass<kLayout, false>(x, count, round, pending);
}

#if defined(CS_WITH_LOCKSTEP_AVX512) && (defined(__GNUC__) || defined(__clang__))
bool avx512_supported() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}
#endif
#if defined(CS_WITH_LOCKSTEP_AVX2) && (defined(__GNUC__) || defined(__clang__))
bool avx2_supported() noexcept { return __builtin_cpu_supports("avx2"); }
#endif

LockstepFn best() noexcept {
#if defined(CS_WITH_LOCKSTEP_AVX512) && (defined(__GNUC__) || defined(__clang__))
  if (avx512_supported()) return detail::lockstep_avx512;
#endif
#if defined(CS_WITH_LOCKSTEP_AVX2) && (defined(__GNUC__) || defined(__clang__))
  if (avx2_supported()) return detail::lockstep_avx2;
#endif
  return detail::lockstep_portable;
}

std::atomic<LockstepFn>& choice() noexcept {
  static std::atomic<LockstepFn> fn{best()};
  return fn;
}

}  // namespace

namespace detail {
std::size_t lockstep_portable(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                              std::uint32_t* pending) noexcept {
  switch (round.layout) {
    case 0:
      return pass_of<0>(x, count, round, pending);
    case 1:
      return pass_of<1>(x, count, round, pending);
    default:
      return pass_of<2>(x, count, round, pending);
  }
}
}  // namespace detail

LockstepFn lockstep_fn() noexcept { return choice().load(std::memory_order_relaxed); }

std::string_view lockstep_form() noexcept {
  [[maybe_unused]] const LockstepFn fn = lockstep_fn();
#if defined(CS_WITH_LOCKSTEP_AVX2)
  if (fn == detail::lockstep_avx2) return "avx2";
#endif
#if defined(CS_WITH_LOCKSTEP_AVX512)
  if (fn == detail::lockstep_avx512) return "avx512";
#endif
  return "portable";
}

bool force_lockstep_form(std::string_view name) noexcept {
  if (name == "portable") {
    choice().store(detail::lockstep_portable, std::memory_order_relaxed);
    return true;
  }
#if defined(CS_WITH_LOCKSTEP_AVX2) && (defined(__GNUC__) || defined(__clang__))
  if (name == "avx2" && avx2_supported()) {
    choice().store(detail::lockstep_avx2, std::memory_order_relaxed);
    return true;
  }
#endif
#if defined(CS_WITH_LOCKSTEP_AVX512) && (defined(__GNUC__) || defined(__clang__))
  if (name == "avx512" && avx512_supported()) {
    choice().store(detail::lockstep_avx512, std::memory_order_relaxed);
    return true;
  }
#endif
  return false;
}

}  // namespace cs::shuffle
