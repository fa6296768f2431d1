#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>

#include "binding/args.h"

namespace cs {

// The three arguments every list shuffle takes, read in order. A reader that fails releases the
// views already taken before its error comes back.
struct ListShuffleArgs {
  napi_value list = nullptr;  // the indices' array itself
  TypedArrayRef<std::uint32_t> indices;
  TypedArrayRef<std::uint8_t> seed;
  std::int32_t rounds = 0;
};
Result<ListShuffleArgs> read_list_shuffle_args(napi_env env, napi_callback_info info);

// Releases the seed's view, then the indices'.
void release_list_shuffle_args(ListShuffleArgs args);

// The same, giving back the first failure instead of throwing it.
std::optional<Error> drop_list_shuffle_args(ListShuffleArgs args);

napi_value shuffle_list(napi_env env, napi_callback_info info);
napi_value unshuffle_list(napi_env env, napi_callback_info info);
napi_value shuffle_list_in_place(napi_env env, napi_callback_info info);
napi_value unshuffle_list_in_place(napi_env env, napi_callback_info info);

}  // namespace cs
