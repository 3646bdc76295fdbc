// The writer of the crash-consistency test: saves the sync record in a loop
// until it is killed. Each round loads the record from the home in ZEM_HOME,
// counts it up and saves it. It writes one byte to standard output when its
// first save is complete, exits with 3 when a load does not find the record
// it wrote last (a damaged or mixed file) and with 2 when a save fails.
#include <unistd.h>

#include <optional>
#include <string>

#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

int main() {
  using zem::settings_store::SyncSettings;
  std::optional<SyncSettings> last;
  for (;;) {
    SyncSettings record = zem::settings_store::load_sync_settings();
    if (record.state != zem::settings_store::SyncState::kEnabled) return 3;
    if (last && record != *last) return 3;
    ++record.consecutive_failures;
    record.last_failure_reason = "round " + std::to_string(record.consecutive_failures);
    if (zem::settings_store::save_sync_settings(record)) return 2;
    if (!last && ::write(STDOUT_FILENO, "s", 1) != 1) return 1;
    last = record;
  }
}
