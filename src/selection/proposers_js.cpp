// computeProposerIndicesElectra and computeProposerIndices: the proposers of many slots.
#include "selection/proposers_js.h"

#include "binding/args.h"
#include "selection/proposers.h"

namespace cs {
namespace {

// The arguments of the single proposer forms, with `seeds` (32 bytes a slot) for `seed`. The
// arrays are borrowed spans: nothing to release.
template <std::size_t N, bool General>
napi_value proposers(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = get_call_args<N>(env, info);
    if (!args) return fail(env, std::move(args).error());
    const auto& argv = args.value().argv;
    std::size_t next = 0;

    auto seeds = read_uint8_slice(env, argv[next++]);
    if (!seeds) return fail(env, std::move(seeds).error());
    auto active = read_uint32_slice(env, argv[next++]);
    if (!active) return fail(env, std::move(active).error());
    auto balances = read_uint16_slice(env, argv[next++]);
    if (!balances) return fail(env, std::move(balances).error());
    ByteCount byte_count = ByteCount::Two;
    if constexpr (General) {
      auto b = read_byte_count(env, argv[next++]);
      if (!b) return fail(env, std::move(b).error());
      byte_count = b.value();
    }
    auto max_effective_balance = read_i64(env, argv[next++]);
    if (!max_effective_balance) return fail(env, std::move(max_effective_balance).error());
    auto increment = read_i64(env, argv[next++]);
    if (!increment) return fail(env, std::move(increment).error());
    auto rounds = read_u32(env, argv[next++]);
    if (!rounds) return fail(env, std::move(rounds).error());
    static_assert(N == 6 + General);

    // The proposers are written straight into the memory of their new ArrayBuffer, made once
    // every check has passed.
    napi_value buffer = nullptr;
    auto room = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
      auto made = create_index_buffer(env, n);
      if (!made) return std::move(made).error();
      buffer = made.value().buffer;
      return made.value().indices;
    };
    auto chosen = compute_proposers_into(room, seeds.value(), active.value(), balances.value(), byte_count,
                                         max_effective_balance.value(), increment.value(), rounds.value());
    if (!chosen) return fail(env, std::move(chosen).error());
    auto out = create_uint32_array(env, buffer, chosen.value().size());
    if (!out) return fail(env, std::move(out).error());
    return out.value();
  });
}

}  // namespace

napi_value compute_proposer_indices_electra(napi_env env, napi_callback_info info) {
  return proposers<6, false>(env, info);
}
napi_value compute_proposer_indices(napi_env env, napi_callback_info info) { return proposers<7, true>(env, info); }

}  // namespace cs
