/*
 * Declares the Node-API callbacks that shuffle an index list or undo it.
 */
#pragma once

#include <node_api.h>

namespace cs {

napi_value shuffle_list(napi_env env, napi_callback_info info);
napi_value unshuffle_list(napi_env env, napi_callback_info info);

}  // namespace cs
