// The writer of the crash-consistency tests: saves the sync record in a loop
// until it is killed. Each round loads the record from the home in ZEM_HOME,
// counts it up and saves it. When its first save is complete it says so:
// with no argument, one byte on standard output; with one, by creating the
// file that the argument names. It exits with 3 when a load does not find
// the record it wrote last (a damaged or mixed file) and with 2 when a save
// fails.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

int main(int argc, char** argv) {
  using zem::settings_store::SyncSettings;
  const std::vector<std::string> args = zem::platform::program_arguments(argc, argv);
  std::optional<SyncSettings> last;
  for (;;) {
    SyncSettings record = zem::settings_store::load_sync_settings();
    if (record.state != zem::settings_store::SyncState::kEnabled) return 3;
    if (last && record != *last) return 3;
    ++record.consecutive_failures;
    record.last_failure_reason = "round " + std::to_string(record.consecutive_failures);
    if (zem::settings_store::save_sync_settings(record)) return 2;
    if (!last) {
      if (args.empty()) {
        if (std::fwrite("s", 1, 1, stdout) != 1 || std::fflush(stdout) != 0) return 1;
      } else if (zem::platform::replace_file_atomically(zem::platform::path_from_utf8(args[0]),
                                                        "saved")) {
        return 1;
      }
    }
    last = record;
  }
}
