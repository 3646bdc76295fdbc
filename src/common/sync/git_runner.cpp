#include "zem/sync/git_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/git_run_hooks.h"
#include "zem/support/fatal_error.h"

namespace zem::sync {
namespace {

using Clock = std::chrono::steady_clock;

// How long git gets to clean up (remove its lock files) after SIGTERM before
// the whole group is killed; the kill comes sooner once git has ended.
constexpr std::chrono::seconds kTermGrace{1};
// How long the runner goes on reading after the kill, for output that is
// already on its way. A helper that left git's process group can hold the
// pipes open for ever; this bounds the call all the same.
constexpr std::chrono::seconds kReadGrace{1};
// Longer than any real limit, short enough that the deadline arithmetic on
// the monotonic clock cannot overflow.
constexpr std::chrono::hours kLongestLimit{24 * 365 * 100};

// What ends the watchdog's wait.
enum class Wake { kDone, kStopped, kLimit };

// The "done" signal from the runner to its watchdog, and the caller's stop
// request. The runner owns the sending side: closing it without a signal
// (while unwinding) counts as no signal, so the watchdog then terminates git
// at once.
class DoneChannel {
 public:
  void send() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }

  void close_sender() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      sender_gone_ = true;
    }
    cv_.notify_all();
  }

  // Called by the stop token's callback, on whichever thread asks.
  void request_stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Why the wait ended: the done signal, a stop request, or `deadline` (or
  // the sender gone) before either.
  Wake receive_until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return done_ || stopped_ || sender_gone_; });
    if (done_) return Wake::kDone;
    return stopped_ ? Wake::kStopped : Wake::kLimit;
  }

  // True when the done signal arrived before `deadline`; a stop does not
  // end this wait.
  bool done_by(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [this] { return done_ || sender_gone_; });
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stopped_ = false;
  bool sender_gone_ = false;
};

// Why the watchdog ended git, if it did; written by the watchdog only.
enum class Fired : int { kNo, kTimeout, kStopped };

// The thread's own copies of the shared pointers keep the channel and the
// flag alive for as long as it runs.
void watch(const platform::Process& process, const std::shared_ptr<DoneChannel>& channel,
           const std::shared_ptr<std::atomic<Fired>>& fired, Clock::time_point fire_at) {
  const Wake wake = channel->receive_until(fire_at);
  if (wake == Wake::kDone) return;
  fired->store(wake == Wake::kStopped ? Fired::kStopped : Fired::kTimeout);
  // SIGTERM first: git removes its lock files (".git/index.lock") on it.
  process.terminate(/*graceful=*/true);
  // Then the rest of the group, which may ignore SIGTERM: after the grace,
  // or as soon as the runner reports git ended. The runner reports that
  // before it reaps git, so the ended leader still holds the group's id.
  (void)channel->done_by(Clock::now() + kTermGrace);
  process.terminate(/*graceful=*/false);
}

// The watchdog thread and the sending side of its channel. Its destructor
// joins the thread, so the Process it refers to is never reaped (its id never
// freed for reuse) while the watchdog might still terminate it. The thread
// is a light one: a call's cost is mostly that of starting, waking and
// joining it, and watch() needs little stack.
class Watchdog {
 public:
  Watchdog(const platform::Process& process, std::shared_ptr<std::atomic<Fired>> fired,
           Clock::time_point fire_at, std::stop_token stop)
      : channel_(std::make_shared<DoneChannel>()),
        thread_(start(process, channel_, std::move(fired), fire_at)),
        // Registered once the thread runs: a stop that came before the
        // start wakes it at once all the same.
        on_stop_(std::move(stop), StopRelay{channel_}) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Without finish() first (while unwinding), the watchdog gets no done
  // signal and ends git at once.
  ~Watchdog() {
    channel_->close_sender();
    thread_.join();
  }

  void finish() {
    channel_->send();
    thread_.join();
  }

 private:
  struct StopRelay {
    std::shared_ptr<DoneChannel> channel;
    void operator()() const { channel->request_stop(); }
  };

  static platform::LightThread start(const platform::Process& process,
                                     std::shared_ptr<DoneChannel> channel,
                                     std::shared_ptr<std::atomic<Fired>> fired,
                                     Clock::time_point fire_at) {
    const auto body = [&process, channel = std::move(channel), fired = std::move(fired), fire_at] {
      watch(process, channel, fired, fire_at);
    };
    auto started = platform::LightThread::start(body);
    // A passing want of resources (a thread or process limit nearly
    // reached) is worth one more try.
    if (const auto* ec = std::get_if<std::error_code>(&started);
        ec != nullptr && *ec == std::errc::resource_unavailable_try_again) {
      started = platform::LightThread::start(body);
    }
    if (auto* ec = std::get_if<std::error_code>(&started)) {
      throw FatalError("Failed to start the git watchdog thread: " + ec->message(),
                       FatalError::About::kWatchdog, {}, *ec);
    }
    return std::move(std::get<platform::LightThread>(started));
  }

  std::shared_ptr<DoneChannel> channel_;
  platform::LightThread thread_;
  std::stop_callback<StopRelay> on_stop_;
};

// Decoded and trimmed in place: git's output can be megabytes.
std::string decoded_trimmed(std::string&& bytes) {
  std::string text = decode_utf8_lossy(std::move(bytes));
  const std::string_view trimmed = trim_unicode_white_space(text);
  const auto begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.erase(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

}  // namespace

GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit) {
  return run_git_with_timeout(args, time_limit, std::stop_token());
}

GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit, std::stop_token stop) {
  return run_git_with_timeout(args, time_limit, std::move(stop), GitRunOptions{});
}

GitResult run_git_with_timeout(const std::vector<std::string>& args,
                               std::chrono::nanoseconds time_limit, std::stop_token stop,
                               const GitRunOptions& run_options) {
  return internal::run_git_with_hooks(args, time_limit, std::move(stop), run_options, {});
}

GitResult internal::run_git_with_hooks(const std::vector<std::string>& args,
                                       std::chrono::nanoseconds time_limit, std::stop_token stop,
                                       const GitRunOptions& run_options, const GitRunHooks& hooks) {
  if (stop.stop_requested()) return Err{GitError(Cancelled{})};
  // Resolved here, from absolute PATH entries only, so that a "git" lying in
  // the current directory is never the one that runs.
  const std::optional<std::filesystem::path> git = platform::find_program_on_path("git");
  if (!git) {
    return Err{GitError(SpawnFailed{std::make_error_code(std::errc::no_such_file_or_directory)})};
  }

  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kNullDevice;
  options.output_mode = platform::OutputMode::kPipe;
  // The watchdog must also reach the helpers git starts (ssh, remote
  // helpers), which would otherwise keep the pipes open after git is gone.
  options.own_process_group = true;
  options.no_window = true;
  options.environment.remove = run_options.environment.unset;
  options.environment.set = run_options.environment.set;
  auto spawned = platform::Process::spawn(*git, args, options);
  // A passing want of resources (a process or descriptor limit nearly
  // reached) is worth one more try.
  if (const auto* ec = std::get_if<std::error_code>(&spawned);
      ec != nullptr && *ec == std::errc::resource_unavailable_try_again) {
    spawned = platform::Process::spawn(*git, args, options);
  }
  if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
    // Not a failure to start git but a host in which the runner cannot keep
    // git's id its own: said as such, and git never ran.
    if (*ec == platform::children_reaped_automatically_error()) return Err{GitError(Io{*ec})};
    return Err{GitError(SpawnFailed{*ec})};
  }
  platform::Process process = std::move(std::get<platform::Process>(spawned));
  if (hooks.started) hooks.started(process.id());

  const std::chrono::nanoseconds limit =
      std::clamp(time_limit, std::chrono::nanoseconds::zero(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestLimit));
  const Clock::time_point fire_at = Clock::now() + limit;
  const Clock::time_point read_deadline = fire_at + kTermGrace + kReadGrace;

  auto fired = std::make_shared<std::atomic<Fired>>(Fired::kNo);
  // Declared after `process`, so it is joined before the process is reaped.
  Watchdog watchdog(process, fired, fire_at, std::move(stop));

  std::error_code io_error;
  bool deadline_reached = false;
  platform::CollectedOutput output;
  auto collected = process.collect_output(read_deadline);
  if (auto* ec = std::get_if<std::error_code>(&collected)) {
    io_error = *ec;
  } else {
    output = std::move(std::get<platform::CollectedOutput>(collected));
    deadline_reached = output.deadline_reached;
  }
  // Nobody reads git's output any more; git must not outlive the call. Once
  // git itself has ended, what is left of its group goes too.
  if (io_error || deadline_reached || output.ended_before_end_of_file) {
    process.terminate(/*graceful=*/false);
  }

  std::error_code wait_error = process.wait_for_exit();
  if (wait_error) process.terminate(/*graceful=*/false);
  watchdog.finish();
  auto reaped = process.reap();
  if (hooks.ended) {
    const auto* status = std::get_if<int>(&reaped);
    hooks.ended(fired->load() != Fired::kNo || deadline_reached || io_error || wait_error ||
                status == nullptr || platform::exit_status_is_signal(*status));
  }

  if (io_error) return Err{GitError(Io{io_error})};
  if (wait_error) return Err{GitError(Io{wait_error})};
  // The watchdog's write is ordered before this read by the join in finish().
  const Fired why = fired->load();
  if (why == Fired::kStopped) return Err{GitError(Cancelled{})};
  if (why == Fired::kTimeout || deadline_reached) return Err{GitError(Timeout{})};
  if (auto* ec = std::get_if<std::error_code>(&reaped)) return Err{GitError(Io{*ec})};
  if (std::get<int>(reaped) == 0) {
    if (run_options.output_bytes) return std::move(output.stdout_bytes);
    return decoded_trimmed(std::move(output.stdout_bytes));
  }
  return Err{GitError(Nonzero{decode_utf8_lossy(std::move(output.stderr_bytes))})};
}

}  // namespace zem::sync
