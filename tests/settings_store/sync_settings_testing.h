// Records for the settings store tests: readable in failure messages and
// short to write.
#ifndef ZEM_TESTS_SETTINGS_STORE_SYNC_SETTINGS_TESTING_H_
#define ZEM_TESTS_SETTINGS_STORE_SYNC_SETTINGS_TESTING_H_

#include "common/printers_testing.h"
#include "zem/settings_store/sync_settings.h"

namespace zem::settings_store {

// The default record with `change` applied.
template <typename Change>
SyncSettings changed(Change change) {
  SyncSettings settings;
  change(settings);
  return settings;
}

inline SyncSettings with_state(SyncState state) {
  return changed([state](SyncSettings& s) { s.state = state; });
}

}  // namespace zem::settings_store

#endif  // ZEM_TESTS_SETTINGS_STORE_SYNC_SETTINGS_TESTING_H_
