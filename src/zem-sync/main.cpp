// zem-sync: see cli.h, or run `zem-sync --help`.
#include <atomic>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "zem-sync/cli.h"

int main(int argc, char** argv) {
  namespace platform = zem::platform;
  // The command owns its process: what a parent left (an ignored SIGCHLD
  // would refuse every git) is set back first.
  platform::reset_inherited_signal_dispositions();
  const bool error_open = platform::ensure_standard_stream_open(platform::StandardStream::kError);
  (void)platform::ensure_standard_stream_open(platform::StandardStream::kInput);
  if (!platform::ensure_standard_stream_open(platform::StandardStream::kOutput)) {
    if (error_open) std::cerr << "zem-sync: standard output is closed; nothing was run\n";
    return zem::cli::kExitOutputFailed;
  }

  // The first stop request decides the exit status; a second one finds the
  // stop already under way and changes nothing.
  std::stop_source stop;
  std::atomic<int> stop_status{0};
  std::optional<platform::StopSignalHandler> handler;
  auto installed = platform::StopSignalHandler::install([&](platform::StopSignal signal) {
    int none = 0;
    stop_status.compare_exchange_strong(none, platform::exit_status_after(signal));
    stop.request_stop();
  });
  if (auto* h = std::get_if<platform::StopSignalHandler>(&installed)) {
    handler.emplace(std::move(*h));
  }
  // Without the handler a signal ends the command as it would any program.

  zem::cli::Session session;
  session.stop = stop.get_token();
  session.stop_exit_status = [&stop_status] { return stop_status.load(); };
  session.progress = platform::is_terminal(platform::StandardStream::kError);

  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const int status = zem::cli::run(args, std::cout, std::cerr, session);
  std::cout.flush();
  handler.reset();
  if (!std::cout) {
    std::cerr << "zem-sync: could not write to standard output\n";
    return zem::cli::kExitOutputFailed;
  }
  return status;
}
