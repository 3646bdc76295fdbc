// File locks, written once: the bounded wait for a lock that another holder
// has, which a stop request ends. The OS files open the lock file and make
// one attempt at a time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The pauses between attempts grow to this: a waiting pull notices the
// release within a few tens of milliseconds and costs nothing meanwhile.
constexpr std::chrono::milliseconds kFirstPause{2};
constexpr std::chrono::milliseconds kLongestPause{50};

// Sleeps until `until` or a stop request, whichever comes first; false on
// the stop.
bool pause_until(Clock::time_point until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  // The wait's own result is its predicate's, which is false either way.
  (void)cv.wait_until(lock, stop, until, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::variant<FileLock, LockFailure> FileLock::acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds max_wait,
                                                      std::stop_token stop) {
  if (stop.stop_requested()) return LockFailure{LockFailure::Kind::kStopped, {}};
  os::File file;
  if (const std::error_code ec = os::open_lock_file(path, &file); ec) {
    return LockFailure{LockFailure::Kind::kUnavailable, ec};
  }
  const Clock::time_point give_up = Clock::now() + std::max(max_wait, std::chrono::milliseconds(0));
  std::chrono::milliseconds pause = kFirstPause;
  while (true) {
    std::error_code error;
    switch (os::try_lock(file, &error)) {
      case os::LockAttempt::kTaken:
        return FileLock(file.release());
      case os::LockAttempt::kFailed:
        return LockFailure{LockFailure::Kind::kUnavailable, error};
      case os::LockAttempt::kBusy:
        break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= give_up) return LockFailure{LockFailure::Kind::kTimedOut, {}};
    if (!pause_until(std::min(give_up, now + pause), stop)) {
      return LockFailure{LockFailure::Kind::kStopped, {}};
    }
    pause = std::min(pause * 2, kLongestPause);
  }
}

void FileLock::release() noexcept {
  if (native_ == kNone) return;
  os::File file(native_);
  native_ = kNone;
  os::unlock(file);
  (void)file.close();
}

}  // namespace zem::platform
