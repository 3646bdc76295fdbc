// "settings.json" in the product home; this store owns its "sync" member and
// keeps every other member as it is.
#ifndef ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
#define ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_

#include <filesystem>
#include <system_error>

#include "common/settings_store/sync_settings.h"

namespace zem::settings_store {

// home_dir() joined with "settings.json".
std::filesystem::path settings_path();

// Never fails: anything wrong with the file gives the default record.
SyncSettings load_sync_settings();

// Read-modify-write of the whole file, replaced atomically. Returns an empty
// error_code on success.
std::error_code save_sync_settings(const SyncSettings& settings);

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
