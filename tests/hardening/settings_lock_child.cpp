// Another process for the settings lock tests, in the home that ZEM_HOME
// names:
//   settings_lock_child update N       N updates of the record, each adding 1
//                                      to both counters; exits with 2 when
//                                      one fails (its error on stderr)
//   settings_lock_child hold READY MS  takes the settings lock, writes READY,
//                                      holds the lock for MS and exits; 2
//                                      when the lock was not had
// 64 for wrong arguments.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

namespace {

int update(unsigned long count) {
  for (unsigned long i = 0; i < count; ++i) {
    const std::error_code error =
        zem::settings_store::update_sync_settings([](zem::settings_store::SyncSettings& record) {
          ++record.recovered_aborts;
          ++record.consecutive_failures;
        });
    if (error) {
      std::fprintf(stderr, "update %lu: %s\n", i, error.message().c_str());
      return 2;
    }
  }
  return 0;
}

int hold(const std::string& ready, unsigned long ms) {
  auto lock = zem::platform::FileLock::acquire(zem::settings_store::settings_lock_path(),
                                               std::chrono::seconds(30));
  if (!std::holds_alternative<zem::platform::FileLock>(lock)) return 2;
  if (zem::platform::replace_file_atomically(zem::platform::path_from_utf8(ready), "held")) {
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = zem::platform::program_arguments(argc, argv);
  if (args.size() == 2 && args[0] == "update") return update(std::stoul(args[1]));
  if (args.size() == 3 && args[0] == "hold") return hold(args[1], std::stoul(args[2]));
  return 64;
}
