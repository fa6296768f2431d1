// shuffleList and unshuffleList.
#include "shuffle/shuffle_list_js.h"

#include "binding/args.h"
#include "shuffle/inner_shuffle.h"

namespace cs {
namespace {

template <bool Forwards>
napi_value list_shuffle(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto args = get_call_args<3>(env, info);
    if (!args) return fail(env, std::move(args).error());
    auto indices = read_uint32_array(env, args.value().argv[0]);
    if (!indices) return fail(env, std::move(indices).error());
    auto seed = read_uint8_array(env, args.value().argv[1]);
    if (!seed) {
      release_typed_array_ref(std::move(indices).value());
      return fail(env, std::move(seed).error());
    }
    auto rounds = read_i32(env, args.value().argv[2]);
    if (!rounds) {
      release_typed_array_ref(std::move(seed).value());
      release_typed_array_ref(std::move(indices).value());
      return fail(env, std::move(rounds).error());
    }
    auto in = indices.value().span();
    auto shuffled = inner_shuffle(std::vector<std::uint32_t>(in.begin(), in.end()), seed.value().span(),
                                  static_cast<std::uint32_t>(rounds.value()), Forwards);
    release_typed_array_ref(std::move(seed).value());
    release_typed_array_ref(std::move(indices).value());
    if (!shuffled) return fail(env, std::move(shuffled).error());
    auto array = create_uint32_array(env, std::move(shuffled).value());
    if (!array) return fail(env, std::move(array).error());
    return array.value();
  });
}

}  // namespace

napi_value shuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<true>(env, info); }
napi_value unshuffle_list(napi_env env, napi_callback_info info) { return list_shuffle<false>(env, info); }

}  // namespace cs
