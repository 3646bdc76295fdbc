// "settings.json" in the product home; this store owns its "sync" member and
// keeps every other member as it is.
#ifndef ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
#define ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_

#include <filesystem>
#include <functional>
#include <stop_token>
#include <system_error>

#include "zem/settings_store/sync_settings.h"

namespace zem::settings_store {

// The settings file, settings.json in the product home. The store keeps no
// state between calls; every function may be called from several threads
// at once (the changes then take turns under the settings lock).
//
// What a save writes, the next load reads back: a save whose text would be
// longer than the reader takes (64 MiB) fails and leaves the old file as it
// was. (The other way, reading whatever a save can write, has no bound: a
// save indents what it writes, and a compact file nested deep grows by a
// factor of a hundred and more, so no read limit would cover every save,
// and a limit is what keeps a load's memory bounded for any file.)
//
// The file is UTF-8 text, which may begin with a byte order mark (as
// Windows' own tools write it): a load reads past it, and a save writes one
// exactly when the file it replaces began with one; anywhere else the mark
// is text like any other.
//
// The file's other members are written back with their values; "sync"
// holds the record. A file without a JSON object in it is kept as
// settings.json.bad before a save replaces it; one that cannot be read at
// all is moved there whole. One that another program holds so that it
// cannot be read now (Windows: a sharing or lock violation, after brief
// retries) is not damaged: a save over it fails with the system's error and
// leaves it as it is.

// home_dir() joined with "settings.json".
std::filesystem::path settings_path();

// settings.json's lock file, "settings.json.lock" beside it: every change
// of settings.json by this store runs under an exclusive advisory lock on
// it (see platform::FileLock), across processes and threads. A program that
// writes settings.json by other means should take the same lock. Loading
// takes no lock: a save replaces the file in one step, so a load reads the
// old text or the new one whole (on Windows, a save that must write in
// place, beside a holder that prevents the replace, is not one step: a load
// in that moment may read a mixed text and give the default record).
std::filesystem::path settings_lock_path();

// Never fails: anything wrong with the file gives the default record (so
// does a file that another program holds so that it cannot be read, after
// brief retries). Takes no lock. Throws FatalError when there is no usable
// product home (see home_dir()).
SyncSettings load_sync_settings();

// Read-modify-write of the whole file, replaced atomically, under the
// settings lock. Returns an empty error_code on success; on failure the old
// file is left as it was. Besides the system's errors: an error equal to
// std::errc::timed_out when another holder kept the lock for the whole wait
// (5 s), and one equal to std::errc::file_too_large when the text would be
// longer than a load reads. Where no lock can be had at all (a read-only
// home, a file system without locks), the save goes on without it. Throws
// FatalError when there is no usable product home.
std::error_code save_sync_settings(const SyncSettings& settings);

// Why a load finds nothing in settings.json, where a person can mend it.
enum class SettingsUnreadable {
  kNone,   // no such reason: absent, readable, or damaged otherwise
  kUtf16,  // UTF-16 text (it begins with a byte order mark FF FE or FE FF),
           // which a load does not read: it must be saved as UTF-8
};

// Reads settings.json anew and says why a load would find no document in
// it. Takes no lock; throws FatalError when there is no usable product home.
SettingsUnreadable why_settings_unreadable();

// Loads the record, hands it to `change` and saves the result, all under
// the settings lock, so that no update of another thread or process is lost
// between the load and the save. A lock that cannot be had within a few
// seconds (a holder that hangs) gives an error and changes nothing; so does a
// failed save, and so does a file that another program holds so that it
// cannot be read now (rather than handing `change` the default record). The
// errors are those of save_sync_settings(). An exception from `change`
// passes through, and nothing is saved. `change` must not call the store's
// save or update functions: the lock is not re-entrant. Throws FatalError
// when there is no usable product home.
std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change);

// The same, where `stop` ends the wait for the lock at once (also when it
// was requested before the call): that gives an error equal to
// std::errc::operation_canceled and changes nothing.
std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change,
                                     std::stop_token stop);

}  // namespace zem::settings_store

#endif  // ZEM_SETTINGS_STORE_SETTINGS_DOCUMENT_H_
