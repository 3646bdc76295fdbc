// zem-sync: see cli.h, or run `zem-sync --help`.
#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <streambuf>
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

  // A console takes text as Unicode: everything the command writes there
  // (report, errors, JSON, progress) goes through one writer, which leaves
  // the console's code page as it is. Pipes and files get UTF-8 bytes.
  const std::unique_ptr<std::streambuf> console_out =
      platform::console_text_buffer(platform::StandardStream::kOutput);
  const std::unique_ptr<std::streambuf> console_err =
      platform::console_text_buffer(platform::StandardStream::kError);
  // The streams get their own buffers back before the writers go.
  struct PutBack {
    std::streambuf* out = nullptr;
    std::streambuf* err = nullptr;
    PutBack() = default;
    PutBack(const PutBack&) = delete;
    PutBack& operator=(const PutBack&) = delete;
    ~PutBack() {
      if (out != nullptr) std::cout.rdbuf(out);
      if (err != nullptr) std::cerr.rdbuf(err);
    }
  } put_back;
  if (console_out) put_back.out = std::cout.rdbuf(console_out.get());
  if (console_err) put_back.err = std::cerr.rdbuf(console_err.get());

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
