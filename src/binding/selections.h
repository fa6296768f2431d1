/*
 * Declares the Node-API callbacks that choose proposers, sync committees and balance-weighted
 * selections; they share the one callback signature, so the module's export tables can hold them
 * as plain function pointers.
 */
#pragma once

#include <node_api.h>

namespace cs {

napi_value compute_proposer_index_electra(napi_env env, napi_callback_info info);
napi_value compute_proposer_index(napi_env env, napi_callback_info info);
napi_value compute_sync_committee_indices_electra(napi_env env, napi_callback_info info);
napi_value compute_sync_committee_indices(napi_env env, napi_callback_info info);
napi_value compute_balance_weighted_selection(napi_env env, napi_callback_info info);
napi_value compute_proposer_indices_electra(napi_env env, napi_callback_info info);
napi_value compute_proposer_indices(napi_env env, napi_callback_info info);

}  // namespace cs
