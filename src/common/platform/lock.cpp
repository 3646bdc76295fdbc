// FileLock, written once on top of the OS's lock primitives: the wait (a
// poll of the non-blocking lock with growing pauses, cut short by a stop or
// by a release in this process) and the exclusion between the holders of
// one process by the lock file's identity.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstPause(2);
constexpr std::chrono::milliseconds kLongestPause(50);

// The locks this process holds. Where the file system's locks belong to
// the process rather than to the open file (flock() emulated with record
// locks on a network file system), the system would let a second thread
// of this process in; the identity of the file keeps it out.
struct Holders {
  std::mutex mutex;
  // Woken on every release, so that a waiting thread of this process takes
  // the lock at once rather than at its next poll.
  std::condition_variable_any released;
  std::uint64_t releases = 0;
  std::map<std::intptr_t, os::FileIdentity> held;  // by the lock file's handle

  bool holds(const os::FileIdentity& identity) const {
    return std::any_of(held.begin(), held.end(),
                       [&identity](const auto& entry) { return entry.second == identity; });
  }
};

// Never destroyed: a lock released during the exit of the process still
// finds it.
Holders& holders() {
  static Holders* const instance = new Holders();  // NOLINT(cppcoreguidelines-owning-memory)
  return *instance;
}

LockFailure unavailable(std::error_code error) {
  return LockFailure{LockFailure::Kind::kUnavailable, error};
}

}  // namespace

// The token by value, as the interface has it: a copy is cheap.
std::variant<FileLock, LockFailure> FileLock::acquire(
    const std::filesystem::path& path, std::chrono::milliseconds max_wait,
    std::stop_token stop) {  // NOLINT(performance-unnecessary-value-param)
  if (stop.stop_requested()) return LockFailure{LockFailure::Kind::kStopped, {}};
  const Clock::time_point start = Clock::now();
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  const Clock::time_point deadline = max_wait >= longest
                                         ? Clock::time_point::max()
                                         : start + std::max(max_wait, std::chrono::milliseconds(0));
  Holders& in_process = holders();
  os::File file;
  std::optional<os::FileIdentity> identity;
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    std::error_code error;
    std::uint64_t releases_seen = 0;
    bool busy = false;
    if (!file.is_open()) {
      error = os::open_lock_file(path, &file);
      if (error && !os::lock_file_busy(error)) return unavailable(error);
      busy = static_cast<bool>(error);
      if (!busy) {
        auto known = os::file_identity(file);
        if (const auto* failed = std::get_if<std::error_code>(&known)) return unavailable(*failed);
        identity = std::get<os::FileIdentity>(known);
      }
    }
    {
      const std::lock_guard<std::mutex> guard(in_process.mutex);
      releases_seen = in_process.releases;
      if (!busy && in_process.holds(*identity)) busy = true;
      if (!busy) {
        switch (os::try_lock_file(file, &error)) {
          case os::LockAttempt::kLocked: {
            const std::intptr_t native = file.release();
            try {
              in_process.held.emplace(native, *identity);
            } catch (...) {
              os::close_lock_file(native);
              throw;
            }
            return FileLock(native);
          }
          case os::LockAttempt::kBusy:
            break;
          case os::LockAttempt::kFailed:
            return unavailable(error);
        }
      }
    }

    const Clock::time_point now = Clock::now();
    if (now >= deadline) return LockFailure{LockFailure::Kind::kTimedOut, {}};
    const auto wait = std::min<Clock::duration>(pause, deadline - now);
    pause = std::min(pause * 2, kLongestPause);
    std::unique_lock<std::mutex> guard(in_process.mutex);
    // Returns early on a stop, or on a release here since the attempt.
    in_process.released.wait_for(guard, stop, wait,
                                 [&] { return in_process.releases != releases_seen; });
    if (stop.stop_requested()) return LockFailure{LockFailure::Kind::kStopped, {}};
  }
}

void FileLock::release() noexcept {
  if (native_ == kNone) return;
  const std::intptr_t native = std::exchange(native_, kNone);
  Holders& in_process = holders();
  {
    const std::lock_guard<std::mutex> guard(in_process.mutex);
    // Closed under the mutex: a thread of this process that finds the
    // identity gone finds the system's lock gone too.
    os::close_lock_file(native);
    in_process.held.erase(native);
    ++in_process.releases;
  }
  in_process.released.notify_all();
}

}  // namespace zem::platform
