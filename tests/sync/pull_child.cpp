// A pull, or a holder of locks, in a process of its own, for the tests of
// pulls that run in company (pulls_in_company_test.cpp):
//
//   pull_child pull BRANCH WORK_TREE READY_FILE GO_FILE
//   pull_child hold READY_FILE LOCK_FILE...
//
// "pull" creates READY_FILE, waits (at most a minute) for GO_FILE to exist,
// so that two children begin their pulls at the same moment, runs
// pull_branch(BRANCH, WORK_TREE) and prints a line "step <step>" as each step
// begins, then "ok" or the error's debug text. Exits with 0 when the pull
// succeeded, 1 when it failed.
//
//   pull_child pull-now BRANCH WORK_TREE
//
// "pull-now" pulls at once, with the stop signals (SIGINT, SIGTERM; Ctrl+C)
// turned into a stop request of the pull, as the command does; it prints the
// same lines.
//
// "hold" takes each lock file's lock, creates READY_FILE and sleeps for a
// minute, to be killed while it holds them. Exits with 1 when a lock cannot
// be taken.
//
// Both exit with 2 for a usage error. ZEM_HOME comes from the parent.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "zem/sync/pull.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zem::platform::path_from_utf8;

bool create(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  return static_cast<bool>(out << "ready\n");
}

int pull(const std::string& branch, const fs::path& work_tree, const fs::path& ready,
         const fs::path& go) {
  if (!create(ready)) return 2;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(go)) {
    if (std::chrono::steady_clock::now() > until) return 2;
    std::this_thread::sleep_for(1ms);
  }
  zem::sync::PullObserver observer;
  // One write per line, so that nothing else lands inside it.
  observer.step_started = [](zem::sync::PullStep step, std::chrono::seconds /*limit*/) {
    std::cout << "step " + std::string(zem::sync::to_text(step)) + "\n" << std::flush;
  };
  const zem::sync::PullResult result =
      zem::sync::pull_branch(branch, work_tree, std::stop_token(), observer);
  std::cout << (result ? std::string("ok") : zem::sync::debug_text(result.error())) << "\n"
            << std::flush;
  return result ? 0 : 1;
}

int pull_now(const std::string& branch, const fs::path& work_tree) {
  std::stop_source stop;
  auto handler = zem::platform::StopSignalHandler::install(
      [&stop](zem::platform::StopSignal /*signal*/) { stop.request_stop(); });
  if (!std::holds_alternative<zem::platform::StopSignalHandler>(handler)) return 2;
  zem::sync::PullObserver observer;
  observer.step_started = [](zem::sync::PullStep step, std::chrono::seconds /*limit*/) {
    std::cout << "step " + std::string(zem::sync::to_text(step)) + "\n" << std::flush;
  };
  const zem::sync::PullResult result =
      zem::sync::pull_branch(branch, work_tree, stop.get_token(), observer);
  std::cout << (result ? std::string("ok") : zem::sync::debug_text(result.error())) << "\n"
            << std::flush;
  return result ? 0 : 1;
}

int hold(const fs::path& ready, const std::vector<std::string>& lock_files) {
  std::vector<zem::platform::FileLock> held;
  for (const std::string& file : lock_files) {
    auto taken = zem::platform::FileLock::acquire(path_from_utf8(file), 10s);
    auto* lock = std::get_if<zem::platform::FileLock>(&taken);
    if (lock == nullptr) return 1;
    held.push_back(std::move(*lock));
  }
  if (!create(ready)) return 2;
  std::this_thread::sleep_for(60s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = zem::platform::program_arguments(argc, argv);
  if (args.size() == 5 && args[0] == "pull") {
    return pull(args[1], path_from_utf8(args[2]), path_from_utf8(args[3]), path_from_utf8(args[4]));
  }
  if (args.size() == 3 && args[0] == "pull-now") return pull_now(args[1], path_from_utf8(args[2]));
  if (args.size() >= 3 && args[0] == "hold") {
    return hold(path_from_utf8(args[1]), std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return 2;
}
