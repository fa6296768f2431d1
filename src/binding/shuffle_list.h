#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>

#include "binding/args.h"

namespace cs {

// The three arguments every list shuffle takes, read in order, and the checks run on them before
// anything is made or copied. A reader that fails releases the views already taken before its error
// comes back; the checks' refusal is kept beside the views, which each form releases and reports in
// its own way (thrown, or a rejected promise).
struct ListShuffleArgs {
  napi_value list = nullptr;  // the indices' array itself
  TypedArrayRef<std::uint32_t> indices;
  TypedArrayRef<std::uint8_t> seed;
  std::uint32_t rounds = 0;      // as read, wrapped: a negative count is refused as one above 255
  std::optional<Error> refused;  // by the checks: taken out before the views are released, which moves it
};
Result<ListShuffleArgs> read_list_shuffle_args(napi_env env, napi_callback_info info);

// Releases the seed's view, then the indices'.
void release_list_shuffle_args(ListShuffleArgs args);

// The same, giving back the first failure instead of throwing it.
std::optional<Error> drop_list_shuffle_args(ListShuffleArgs args);

// Releases the views and throws `error`: a host failure releasing them is thrown first, and wins.
napi_value release_and_fail(napi_env env, ListShuffleArgs args, Error error);

// A new result's buffer (huge pages asked for) holding a copy of the list, for the forms that
// shuffle a copy; made only once the checks passed.
Result<IndexBuffer> copy_into_result(napi_env env, const ListShuffleArgs& args);

napi_value shuffle_list(napi_env env, napi_callback_info info);
napi_value unshuffle_list(napi_env env, napi_callback_info info);
napi_value shuffle_list_in_place(napi_env env, napi_callback_info info);
napi_value unshuffle_list_in_place(napi_env env, napi_callback_info info);

}  // namespace cs
