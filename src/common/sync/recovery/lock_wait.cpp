/*
 * Takes a file lock that pulls of one repository share and, while another process has it, waits in
 * short rounds. Each round tries the lock again and reads the state file to see who holds it, as a
 * change of holder starts the time limit afresh. The result is the lock, an error that ends the
 * pull, or LockUnavailable, with which the pull goes on unlocked.
 */
#include "common/sync/recovery/lock_wait.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/sync/recovery/pull_journal.h"

namespace zem::sync::internal {

namespace fs = std::filesystem;

namespace {

// How often a waiter looks at who holds the lock: a holder that changes
// restarts the bound, so a look now and then is enough.
constexpr std::chrono::milliseconds kHolderPoll{250};

}  // namespace

std::variant<platform::FileLock, PullError, LockUnavailable> take_pull_lock(
    const fs::path& lock_file, const fs::path& state_file, std::chrono::milliseconds per_holder,
    const std::stop_token& stop, const std::function<void()>& on_wait) {
  using Kind = platform::LockFailure::Kind;
  std::error_code ec;
  const fs::file_status status = fs::status(lock_file, ec);
  // A directory, FIFO or socket in its place would let every pull run
  // without the lock, at once.
  if (!ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular) {
    RecoveryBlocked blocked;
    blocked.reason = RecoveryBlocked::Reason::kLockPathNotAFile;
    blocked.path = lock_file;
    blocked.detail = "the pull lock's path is not a regular file: remove what is there";
    return PullError(std::move(blocked));
  }

  // A first try without waiting, so that on_wait is called only when the lock is really held.
  auto taken = platform::FileLock::acquire(lock_file, std::chrono::milliseconds(0), stop);
  if (const auto* failure = std::get_if<platform::LockFailure>(&taken);
      failure != nullptr && failure->kind == Kind::kTimedOut) {
    if (on_wait) on_wait();
    using Steady = std::chrono::steady_clock;
    std::optional<LockHolder> holder = recorded_holder(state_file);
    Steady::time_point holder_since = Steady::now();
    while (true) {
      // May be negative once the limit has passed; the clamp turns that into a try without
      // waiting. With 100 ms left the round lasts 100 ms, not 250.
      const auto left = per_holder - (Steady::now() - holder_since);
      const auto chunk = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                    std::chrono::milliseconds(0), kHolderPoll);
      taken = platform::FileLock::acquire(lock_file, chunk, stop);
      const auto* again = std::get_if<platform::LockFailure>(&taken);
      if (again == nullptr || again->kind != Kind::kTimedOut) break;
      std::optional<LockHolder> now_held = recorded_holder(state_file);
      // Going from a name to none, or back, is a change too. One handover can thus restart the
      // limit twice: when finish() erases the old holder and when the next pull writes its own.
      if (now_held != holder) {
        holder = std::move(now_held);
        holder_since = Steady::now();
        continue;
      }
      if (Steady::now() - holder_since >= per_holder) {
        PullInProgress busy{lock_file};
        if (holder) busy.holder_pid = holder->process.pid;
        // Counted from when this waiter first saw the holder, not from when the holder took the
        // lock.
        busy.held_for =
            std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - holder_since);
        return PullError(std::move(busy));
      }
    }
  }
  if (auto* held = std::get_if<platform::FileLock>(&taken)) return std::move(*held);
  switch (std::get<platform::LockFailure>(taken).kind) {
    case Kind::kStopped:
      return PullError(GitError(Cancelled{}));
    case Kind::kTimedOut:  // cannot happen: the loop above ends only otherwise
    case Kind::kUnavailable:
      break;
  }
  // The lock could not be taken for a reason that waiting does not mend.
  return LockUnavailable{};
}

}  // namespace zem::sync::internal
