// A caller of the platform layer and the runner that the tests kill while its
// child runs.
//
//   dying_caller spawn ID_FILE PROGRAM ARG...
//       starts PROGRAM through Process::spawn in a session of its own, writes
//       the child's id to ID_FILE (complete once it is there under that
//       name) and waits to be killed;
//   dying_caller run-git ARG...
//       runs git with ARG through run_git_with_timeout, with a limit of a
//       minute, and exits 0 when the runner returns.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

namespace {

int spawn_and_wait(const std::filesystem::path& id_file, const std::filesystem::path& program,
                   const std::vector<std::string>& args) {
  zem::platform::SpawnOptions options;
  options.own_process_group = true;
  options.output_mode = zem::platform::OutputMode::kDiscard;
  auto spawned = zem::platform::Process::spawn(program, args, options);
  if (auto* ec = std::get_if<std::error_code>(&spawned)) {
    std::fprintf(stderr, "spawn: %s\n", ec->message().c_str());
    return 1;
  }
  const std::filesystem::path part = id_file.native() + ".part";
  std::ofstream(part) << std::get<zem::platform::Process>(spawned).id() << '\n';
  std::filesystem::rename(part, id_file);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "spawn") {
    return spawn_and_wait(args[1], args[2], {args.begin() + 3, args.end()});
  }
  if (!args.empty() && args[0] == "run-git") {
    (void)zem::sync::run_git_with_timeout({args.begin() + 1, args.end()}, std::chrono::minutes(1));
    return 0;
  }
  std::fprintf(stderr, "usage: dying_caller spawn ID_FILE PROGRAM ARG... | run-git ARG...\n");
  return 2;
}
