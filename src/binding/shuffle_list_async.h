// asyncShuffleList and asyncUnshuffleList: the list shuffles on a thread of the host's pool, settling
// a promise.
#pragma once

#include <node_api.h>

namespace cs {

napi_value async_shuffle_list(napi_env env, napi_callback_info info);
napi_value async_unshuffle_list(napi_env env, napi_callback_info info);

}  // namespace cs
