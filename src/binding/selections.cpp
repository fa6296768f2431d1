// computeProposerIndexElectra, computeProposerIndex, computeSyncCommitteeIndicesElectra,
// computeSyncCommitteeIndices, computeBalanceWeightedSelection, and the proposers of many slots,
// computeProposerIndicesElectra and computeProposerIndices.
#include "binding/selections.h"

#include <cstddef>

#include "binding/args.h"
#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"

namespace cs {
namespace {

// What one export reads and draws. Every form reads seed, activeIndices and
// effectiveBalanceIncrements, then what its form names below, then maxEffectiveBalance,
// effectiveBalanceIncrement and rounds.
struct SelectionForm {
  bool reads_byte_count = false;      // the general forms: a ByteCount (the Electra forms use 16 bits)
  bool draws_committee = false;       // a committee of the size read next, not one proposer
  bool reads_shuffle_choice = false;  // the balance-weighted selection: whether to shuffle
  bool many_slots = false;            // the proposers of many slots: `seeds`, 32 bytes a slot

  constexpr std::size_t argument_count() const noexcept {
    return 6 + std::size_t{reads_byte_count} + std::size_t{draws_committee} + std::size_t{reads_shuffle_choice};
  }
};

constexpr SelectionForm kProposerElectra{};
constexpr SelectionForm kProposer{.reads_byte_count = true};
constexpr SelectionForm kSyncCommitteeElectra{.draws_committee = true};
constexpr SelectionForm kSyncCommittee{.reads_byte_count = true, .draws_committee = true};
constexpr SelectionForm kBalanceWeighted{.draws_committee = true, .reads_shuffle_choice = true};
constexpr SelectionForm kProposersElectra{.many_slots = true};
constexpr SelectionForm kProposers{.reads_byte_count = true, .many_slots = true};

// The arrays are borrowed spans: nothing to release.
template <SelectionForm Form>
napi_value select(napi_env env, napi_callback_info info) {
  static_assert(!Form.reads_shuffle_choice || Form.draws_committee, "only a committee is drawn in order");
  static_assert(!Form.many_slots || !Form.draws_committee, "the many-slot form draws proposers");
  return guarded(env, [&]() -> napi_value {
    auto args = get_call_args<Form.argument_count()>(env, info);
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
    if constexpr (Form.reads_byte_count) {
      auto b = read_byte_count(env, argv[next++]);
      if (!b) return fail(env, std::move(b).error());
      byte_count = b.value();
    }
    std::uint32_t count = 1;
    if constexpr (Form.draws_committee) {
      auto size = read_u32(env, argv[next++]);
      if (!size) return fail(env, std::move(size).error());
      count = size.value();
    }
    Traversal traversal = Traversal::Shuffled;
    if constexpr (Form.reads_shuffle_choice) {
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

    // The proposers, and a committee, are written straight into the memory of their new
    // ArrayBuffer, made once every check has passed.
    napi_value buffer = nullptr;
    auto room = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
      auto made = create_index_buffer(env, n);
      if (!made) return std::move(made).error();
      buffer = made.value().buffer;
      return made.value().indices;
    };
    if constexpr (Form.many_slots) {
      auto chosen = compute_proposers_into(room, seed.value(), active.value(), balances.value(), byte_count,
                                           max_effective_balance.value(), increment.value(), rounds.value());
      if (!chosen) return fail(env, std::move(chosen).error());
      auto out = create_uint32_array(env, buffer, chosen.value().size());
      if (!out) return fail(env, std::move(out).error());
      return out.value();
    } else if constexpr (!Form.draws_committee) {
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
  return select<kProposerElectra>(env, info);
}
napi_value compute_proposer_index(napi_env env, napi_callback_info info) { return select<kProposer>(env, info); }
napi_value compute_sync_committee_indices_electra(napi_env env, napi_callback_info info) {
  return select<kSyncCommitteeElectra>(env, info);
}
napi_value compute_sync_committee_indices(napi_env env, napi_callback_info info) {
  return select<kSyncCommittee>(env, info);
}
// Its result is made as the committees' are, in a host ArrayBuffer the sampling writes into.
napi_value compute_balance_weighted_selection(napi_env env, napi_callback_info info) {
  return select<kBalanceWeighted>(env, info);
}
napi_value compute_proposer_indices_electra(napi_env env, napi_callback_info info) {
  return select<kProposersElectra>(env, info);
}
napi_value compute_proposer_indices(napi_env env, napi_callback_info info) { return select<kProposers>(env, info); }

}  // namespace cs
