// The JSON form of the sync record, as the "sync" member of settings.json
// holds it.
#ifndef ZEM_SETTINGS_STORE_SYNC_SETTINGS_JSON_H_
#define ZEM_SETTINGS_STORE_SYNC_SETTINGS_JSON_H_

#include <nlohmann/json.hpp>

#include "zem/settings_store/sync_settings.h"
#include "zem/support/result.h"

namespace zem::settings_store {

// All ten members in declaration order; absent texts as null.
nlohmann::ordered_json encode_sync_settings(const SyncSettings& settings);

// Accepts the member form (object) and the positional form (array).
Result<SyncSettings, DecodeError> decode_sync_settings(nlohmann::ordered_json value);

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_SYNC_SETTINGS_JSON_H_
