#include "zem/sync/rebase_recovery.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/counter.h"
#include "common/support/text.h"
#include "common/sync/recovery/rebase_repair.h"
#include "common/sync/work_tree_git.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/sync/git_runner.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGitdirPrefix = "gitdir:";

// "Exists" means its attributes can be read (through symbolic links); a
// marker that is a plain file counts as well as git's directory.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

bool has_rebase_marker(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

// A ".git" file holds a line or two; anything far larger is not one.
constexpr std::uintmax_t kMaxGitFileBytes = std::uintmax_t{1} << 20;

}  // namespace

bool gitdir_rebase_in_progress(const fs::path& work_tree) {
  const fs::path dot_git = work_tree / ".git";
  const platform::FileRead read = platform::read_regular_file(dot_git, kMaxGitFileBytes);
  if (read.status != platform::FileRead::Status::kOk || !is_valid_utf8(read.bytes)) return false;
  const std::string& text = read.bytes;

  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = trim_unicode_white_space(rest.substr(0, lf));
    const std::string_view value = line.substr(0, kGitdirPrefix.size()) == kGitdirPrefix
                                       ? trim_unicode_white_space(line.substr(kGitdirPrefix.size()))
                                       : std::string_view();
    // An empty value names no directory; joined as it is, it would look for
    // markers in the work tree itself.
    if (!value.empty()) {
      fs::path dir = platform::path_from_utf8(value);
      // git reads a relative gitdir from the directory that holds the file,
      // not from wherever this process happens to be.
      if (dir.is_relative()) dir = work_tree / dir;
      if (has_rebase_marker(dir)) return true;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return false;
}

std::error_code bump_recovered_aborts(std::stop_token stop) {
  return settings_store::update_sync_settings(
      [](settings_store::SyncSettings& record) {
        record.recovered_aborts = saturating_increment(record.recovered_aborts);
      },
      std::move(stop));
}

void abort_interrupted_rebase(const fs::path& work_tree) {
  (void)abort_interrupted_rebase(work_tree, std::stop_token(), {});
}

RecoveryOutcome abort_interrupted_rebase(const fs::path& work_tree, std::stop_token stop,
                                         const std::function<void()>& before_abort) {
  auto git = internal::WorkTreeGit::open(work_tree);
  // A path git cannot be given exactly: nothing to run the abort in.
  if (!git) return RecoveryOutcome::kNothingToDo;
  if (stop.stop_requested() && recovery::find_rebase_marker(work_tree)) {
    return RecoveryOutcome::kCancelled;
  }
  // Not stopped once it runs: an abort ended halfway leaves the repository
  // in a worse state than the rebase it was meant to clear; each of its gits
  // has its own short limit.
  const auto ended = recovery::recover_interrupted_rebase(
      git.value(), internal::recorded_rebase_start(work_tree), std::stop_token(), before_abort);
  if (!ended) {
    // Cut short: the rebase is left for the next pull, which counts it then.
    const auto* error = std::get_if<GitError>(&ended.error());
    if (error != nullptr && std::holds_alternative<Cancelled>(*error)) {
      return RecoveryOutcome::kCancelled;
    }
    return RecoveryOutcome::kBlocked;
  }
  if (ended.value().end == recovery::RebaseEnd::kNone) return RecoveryOutcome::kNothingToDo;
  // A lost count is harmless: it is only bookkeeping.
  (void)bump_recovered_aborts(std::move(stop));
  return RecoveryOutcome::kAborted;
}

}  // namespace zem::sync
