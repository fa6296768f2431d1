// computeProposerIndexElectra, computeProposerIndex, computeSyncCommitteeIndicesElectra,
// computeSyncCommitteeIndices, computeBalanceWeightedSelection, and the proposers of many slots,
// computeProposerIndicesElectra and computeProposerIndices.
#include "binding/selections.h"

#include "binding/args.h"
#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"

namespace cs {
namespace {

// Every form reads seed, activeIndices and effectiveBalanceIncrements, then the general forms a
// ByteCount, the committee forms a size, the balance-weighted selection whether to shuffle, and
// all of them maxEffectiveBalance, effectiveBalanceIncrement and rounds. The many-slot proposers
// read `seeds` (32 bytes a slot) where the others read the seed. The arrays are borrowed spans:
// nothing to release.
template <std::size_t N, bool General, bool Committee, bool ChoosesTraversal = false, bool ManySlots = false>
napi_value select(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = get_call_args<N>(env, info);
    if (!args) return fail(env, std::move(args).error());
    const auto& argv = args.value().argv;
    std::size_t next = 0;

    auto seed = read_uint8_slice(env, argv[next++]);
    if (!seed) return fail(env, std::move(seed).error());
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
    std::uint32_t count = 1;
    if constexpr (Committee) {
      auto size = read_u32(env, argv[next++]);
      if (!size) return fail(env, std::move(size).error());
      count = size.value();
    }
    Traversal traversal = Traversal::Shuffled;
    if constexpr (ChoosesTraversal) {
      auto shuffle_indices = read_bool(env, argv[next++]);
      if (!shuffle_indices) return fail(env, std::move(shuffle_indices).error());
      traversal = shuffle_indices.value() ? Traversal::Shuffled : Traversal::InOrder;
    }
    auto max_effective_balance = read_i64(env, argv[next++]);
    if (!max_effective_balance) return fail(env, std::move(max_effective_balance).error());
    auto increment = read_i64(env, argv[next++]);
    if (!increment) return fail(env, std::move(increment).error());
    auto rounds = read_u32(env, argv[next++]);
    if (!rounds) return fail(env, std::move(rounds).error());
    static_assert(N == 6 + General + Committee + ChoosesTraversal);

    // The proposers, and a committee, are written straight into the memory of their new
    // ArrayBuffer, made once every check has passed.
    napi_value buffer = nullptr;
    auto room = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
      auto made = create_index_buffer(env, n);
      if (!made) return std::move(made).error();
      buffer = made.value().buffer;
      return made.value().indices;
    };
    if constexpr (ManySlots) {
      static_assert(!Committee && !ChoosesTraversal);
      auto chosen = compute_proposers_into(room, seed.value(), active.value(), balances.value(), byte_count,
                                           max_effective_balance.value(), increment.value(), rounds.value());
      if (!chosen) return fail(env, std::move(chosen).error());
      auto out = create_uint32_array(env, buffer, chosen.value().size());
      if (!out) return fail(env, std::move(out).error());
      return out.value();
    } else if constexpr (!Committee) {
      // A proposer comes from the walk with no cache (selection/proposers.h), which gives the
      // proposer and the refusals that sampling one candidate does.
      auto chosen = compute_proposer(seed.value(), active.value(), balances.value(), byte_count,
                                     max_effective_balance.value(), increment.value(), rounds.value());
      if (!chosen) return fail(env, std::move(chosen).error());
      auto out = create_u32(env, chosen.value());
      if (!out) return fail(env, std::move(out).error());
      return out.value();
    } else {
      auto chosen =
          sample_candidates_into(room, count, seed.value(), active.value(), balances.value(), byte_count,
                                 max_effective_balance.value(), increment.value(), rounds.value(), nullptr, traversal);
      if (!chosen) return fail(env, std::move(chosen).error());
      auto out = create_uint32_array(env, buffer, chosen.value().size());
      if (!out) return fail(env, std::move(out).error());
      return out.value();
    }
  });
}

}  // namespace

napi_value compute_proposer_index_electra(napi_env env, napi_callback_info info) {
  return select<6, false, false>(env, info);
}
napi_value compute_proposer_index(napi_env env, napi_callback_info info) { return select<7, true, false>(env, info); }
napi_value compute_sync_committee_indices_electra(napi_env env, napi_callback_info info) {
  return select<7, false, true>(env, info);
}
napi_value compute_sync_committee_indices(napi_env env, napi_callback_info info) {
  return select<8, true, true>(env, info);
}
// Its result is made as the committees' are, in a host ArrayBuffer the sampling writes into.
napi_value compute_balance_weighted_selection(napi_env env, napi_callback_info info) {
  return select<8, false, true, true>(env, info);
}
napi_value compute_proposer_indices_electra(napi_env env, napi_callback_info info) {
  return select<6, false, false, false, true>(env, info);
}
napi_value compute_proposer_indices(napi_env env, napi_callback_info info) {
  return select<7, true, false, false, true>(env, info);
}

}  // namespace cs
