// shuffleList and unshuffleList, and their in-place forms shuffleListInPlace and unshuffleListInPlace.
#include "binding/shuffle_list.h"

#include <cstring>

#include "binding/args.h"
#include "engine/shuffle/inner_shuffle.h"

namespace cs {
namespace {

#if defined(__wasm__)
// The list shuffled in the module's own memory and copied out once into the new result
// (results_by_copy in args.h); the same checks and messages as the buffer made first.
napi_value list_shuffle_by_copy(napi_env env, ListShuffleArgs args, bool forwards) {
  const std::span<const std::uint32_t> in = args.indices.span();
  auto block = allocate_module_indices(in.size());
  if (!block) return release_and_fail(env, std::move(args), std::move(block).error());
  const std::span<std::uint32_t> indices(block.value().get(), in.size());
  if (!in.empty()) std::memcpy(indices.data(), in.data(), in.size_bytes());
  auto refused = inner_shuffle_in_place(indices, args.seed.span(), args.rounds, forwards);
  release_list_shuffle_args(std::move(args));
  if (refused) return fail(env, std::move(*refused));
  auto array = copy_out_uint32_array(env, indices);
  if (!array) return fail(env, std::move(array).error());
  return array.value();
}
#endif

// Every check comes before the result is made; the result buffer is made first, the list copied
// into it and shuffled there, and no JavaScript sees it before it is done.
template <bool Forwards>
napi_value list_shuffle(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = read_list_shuffle_args(env, info);
    if (!args) return fail(env, std::move(args).error());
    // Taken out before the views are handed over (with the rest of the arguments) to be released.
    if (auto refused = std::move(args.value().refused)) {
      return release_and_fail(env, std::move(args).value(), std::move(*refused));
    }
#if defined(__wasm__)
    if (results_by_copy(env)) return list_shuffle_by_copy(env, std::move(args).value(), Forwards);
#endif
    auto out = copy_into_result(env, args.value());
    if (!out) return release_and_fail(env, std::move(args).value(), std::move(out).error());
    std::span<std::uint32_t> indices = out.value().indices;
    auto refused = inner_shuffle_in_place(indices, args.value().seed.span(), args.value().rounds, Forwards);
    release_list_shuffle_args(std::move(args).value());
    if (refused) return fail(env, std::move(*refused));
    auto array = create_uint32_array(env, out.value().buffer, indices.size());
    if (!array) return fail(env, std::move(array).error());
    return array.value();
  });
}

// The caller's array is shuffled where it is and returned. Every refusal comes before the first
// write, the host's included: the checks are the list shuffles' own, and the views are released
// before the shuffle (the array stays reachable from the call's own arguments until it returns, and
// no JavaScript runs meanwhile), so a call that throws leaves the array as it was. The engine copies
// the seed before it writes, so a seed that is a view into the list's own buffer reads as it was
// at the call. Only the JavaScript thread writes: a pool thread must never write memory that
// JavaScript can reach, so there is no background form.
template <bool Forwards>
napi_value list_shuffle_in_place(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = read_list_shuffle_args(env, info);
    if (!args) return fail(env, std::move(args).error());
    const napi_value list = args.value().list;
    const std::span<std::uint32_t> indices = args.value().indices.writable_span();
    const std::span<const std::uint8_t> seed = args.value().seed.span();
    const std::uint32_t rounds = args.value().rounds;
    auto refused = std::move(args.value().refused);
    auto dropped = drop_list_shuffle_args(std::move(args).value());
    // A host failure releasing the views wins, as in the list shuffles, where it is thrown first.
    if (dropped) return fail(env, std::move(*dropped));
    if (refused) return fail(env, std::move(*refused));
    if (auto failed = inner_shuffle_in_place(indices, seed, rounds, Forwards)) return fail(env, std::move(*failed));
    if (auto failed = publish_writes(env, list, indices.size_bytes())) return fail(env, std::move(*failed));
    return list;
  });
}

}  // namespace

Result<ListShuffleArgs> read_list_shuffle_args(napi_env env, napi_callback_info info) {
  auto args = get_call_args<3>(env, info);
  if (!args) return std::move(args).error();
  auto indices = read_uint32_array(env, args.value().argv[0]);
  if (!indices) return std::move(indices).error();
  auto seed = read_uint8_array(env, args.value().argv[1]);
  if (!seed) {
    release_typed_array_ref(std::move(indices).value());
    return std::move(seed).error();
  }
  auto rounds = read_i32(env, args.value().argv[2]);
  if (!rounds) {
    release_typed_array_ref(std::move(seed).value());
    release_typed_array_ref(std::move(indices).value());
    return std::move(rounds).error();
  }
  const auto wrapped = static_cast<std::uint32_t>(rounds.value());
  auto refused = check_inner_shuffle(indices.value().size(), seed.value().span(), wrapped);
  return ListShuffleArgs{args.value().argv[0], std::move(indices).value(), std::move(seed).value(), wrapped,
                         std::move(refused)};
}

// Taken by value, so callers must move their arguments in and not use the spans afterwards.
void release_list_shuffle_args(ListShuffleArgs args) {
  release_typed_array_ref(std::move(args.seed));
  release_typed_array_ref(std::move(args.indices));
}

std::optional<Error> drop_list_shuffle_args(ListShuffleArgs args) {
  auto seed = drop_typed_array_ref(std::move(args.seed));
  auto indices = drop_typed_array_ref(std::move(args.indices));
  return seed ? std::move(seed) : std::move(indices);
}

napi_value release_and_fail(napi_env env, ListShuffleArgs args, Error error) {
  release_list_shuffle_args(std::move(args));
  return fail(env, std::move(error));
}

Result<IndexBuffer> copy_into_result(napi_env env, const ListShuffleArgs& args) {
  const std::span<const std::uint32_t> in = args.indices.span();
  auto out = create_index_buffer(env, in.size(), ResultPages::Huge);
  if (!out) return out;
  if (!in.empty()) std::memcpy(out.value().indices.data(), in.data(), in.size_bytes());
  return out;
}

napi_value shuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<true>(env, info); }
napi_value unshuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<false>(env, info); }
napi_value shuffle_list_in_place(napi_env env, napi_callback_info info) {
  return list_shuffle_in_place<true>(env, info);
}
napi_value unshuffle_list_in_place(napi_env env, napi_callback_info info) {
  return list_shuffle_in_place<false>(env, info);
}

}  // namespace cs
