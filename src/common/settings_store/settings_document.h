// "settings.json" in the product home; this store owns its "sync" member and
// keeps every other member as it is.
#ifndef ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
#define ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_

#include <filesystem>
#include <functional>
#include <system_error>

#include "common/settings_store/sync_settings.h"

namespace zem::settings_store {

// home_dir() joined with "settings.json".
std::filesystem::path settings_path();

// settings.json's lock file, "settings.json.lock" beside it: every change
// of settings.json by this store runs under an exclusive advisory lock on
// it (see platform::FileLock), across processes and threads. A program that
// writes settings.json by other means should take the same lock.
std::filesystem::path settings_lock_path();

// Never fails: anything wrong with the file gives the default record.
// Throws FatalError when there is no usable product home (see home_dir()).
SyncSettings load_sync_settings();

// Read-modify-write of the whole file, replaced atomically, under the
// settings lock. Returns an empty error_code on success. Throws FatalError
// when there is no usable product home.
std::error_code save_sync_settings(const SyncSettings& settings);

// Loads the record, hands it to `change` and saves the result, all under
// the settings lock, so that no update of another thread or process is lost
// between the load and the save. A lock that cannot be had within a few
// seconds (a holder that hangs) gives an error and changes nothing; so does a
// failed save. Throws FatalError when there is no usable product home.
std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change);

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
