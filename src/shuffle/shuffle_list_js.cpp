// shuffleList and unshuffleList.
#include "shuffle/shuffle_list_js.h"

#include "binding/args.h"
#include "shuffle/inner_shuffle.h"

namespace cs {
namespace {

// Both directions share this body. The indices are copied into a vector, so the permutation never
// writes to the caller's array and the result is a new one.
template <bool Forwards>
napi_value list_shuffle(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = read_list_shuffle_args(env, info);
    if (!args) return fail(env, std::move(args).error());
    auto in = args.value().indices.span();
    // A negative count wraps in the cast, -1 becoming 4294967295, and is left to the range check
    // in inner_shuffle, which lists under two elements return before reaching.
    auto shuffled = inner_shuffle(std::vector<std::uint32_t>(in.begin(), in.end()), args.value().seed.span(),
                                  static_cast<std::uint32_t>(args.value().rounds), Forwards);
    // Released before the result is checked, so success and failure both drop the references; `in`
    // must not be read after this.
    release_list_shuffle_args(std::move(args).value());
    if (!shuffled) return fail(env, std::move(shuffled).error());
    auto array = create_uint32_array(env, std::move(shuffled).value());
    if (!array) return fail(env, std::move(array).error());
    return array.value();
  });
}

}  // namespace

// Reads left to right, so the first bad argument decides the error. A failure releases the arrays
// already taken; on success the caller must release them.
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
  return ListShuffleArgs{std::move(indices).value(), std::move(seed).value(), rounds.value()};
}

// Takes the arguments by value and releases them in reverse order of reading.
void release_list_shuffle_args(ListShuffleArgs args) {
  release_typed_array_ref(std::move(args.seed));
  release_typed_array_ref(std::move(args.indices));
}

napi_value shuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<true>(env, info); }
napi_value unshuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<false>(env, info); }

}  // namespace cs
