// Another process for the lock tests: "lock_holder LOCK READY HOLD_MS
// [WAIT_MS]" takes the FileLock on LOCK (waiting at most WAIT_MS, 30 s when
// not given), then writes READY, holds the lock for HOLD_MS and exits, which
// releases it. Exits with 2 when the lock was not had, 3 when READY cannot
// be written, 64 for wrong arguments.
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"

int main(int argc, char** argv) {
  using zem::platform::path_from_utf8;
  const std::vector<std::string> args = zem::platform::program_arguments(argc, argv);
  if (args.size() != 3 && args.size() != 4) return 64;
  const std::chrono::milliseconds hold(std::stoul(args[2]));
  const std::chrono::milliseconds wait(args.size() == 4 ? std::stoul(args[3]) : 30'000);
  auto lock = zem::platform::FileLock::acquire(path_from_utf8(args[0]), wait);
  if (!std::holds_alternative<zem::platform::FileLock>(lock)) return 2;
  if (zem::platform::replace_file_atomically(path_from_utf8(args[1]), "held")) return 3;
  std::this_thread::sleep_for(hold);
  return 0;
}
