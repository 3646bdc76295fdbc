/*
 * Runs a git command and, when its error output says that the index is damaged, replaces the index
 * and runs the command once more. run_healing_index() drives this: says_index_damaged() judges the
 * error, and rebuild_index() does the repair in the work tree's own git directory. The repair
 * writes a new index under another name, copies the old one aside and then swaps, in that order.
 * No state is kept between calls; what was done is handed back as RecoveryAction entries.
 */
#include "common/sync/recovery/index_repair.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync/git_files.h"
#include "common/sync/work_tree_git.h"

namespace zem::sync::recovery {
namespace {

namespace fs = std::filesystem;

// "20261231T190102Z": sortable, and a valid file name everywhere (no ':').
std::string utc_stamp(std::chrono::system_clock::time_point now) {
  // secs - day is the time since midnight UTC: 19:01:02 is 68462 s, which hh_mm_ss splits again.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time(secs - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// symlink_status() does not follow links, so a dangling link still counts as a name in use.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A name beside the index that nothing holds yet.
fs::path aside_name(const fs::path& git_dir) {
  const std::string base = "index.damaged-" + utc_stamp(std::chrono::system_clock::now());
  fs::path candidate = git_dir / base;
  // Two rebuilds within one second share a stamp; the second gets "-2", the third "-3".
  for (int n = 2; path_exists(candidate); ++n) {
    candidate = git_dir / (base + "-" + std::to_string(n));
  }
  return candidate;
}

}  // namespace

bool says_index_damaged(const GitError& error) {
  // The other kinds of GitError carry no error text from git to search, so they give false.
  const auto* nonzero = std::get_if<Nonzero>(&error);
  if (nonzero == nullptr) return false;
  for (const std::string_view said :
       {"index file smaller than expected", "bad signature", "index file corrupt"}) {
    if (nonzero->stderr_text.find(said) != std::string::npos) return true;
  }
  return false;
}

Result<std::vector<RecoveryAction>, GitError> rebuild_index(const internal::WorkTreeGit& git,
                                                            const fs::path& git_dir,
                                                            std::stop_token stop) {
  const fs::path index = git_dir / "index";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) {
    return Err{GitError(Io{std::make_error_code(std::errc::no_such_file_or_directory)})};
  }
  // Built beside it first and renamed over it last, so that a death at any
  // moment leaves the damaged index (found again by the next pull) or the
  // new one, never none: without an index git would take every file for
  // untracked.
  const fs::path rebuilt_index = git_dir / "zem-index.new";
  fs::remove(rebuilt_index, ec);
  // git writes an index through "<index>.lock" and refuses to go on when that file exists, so one
  // left by a killed rebuild would make read-tree fail.
  fs::remove(git_dir / "zem-index.new.lock", ec);
  // On a branch with no commit the right index is an empty one.
  const std::optional<std::string> head = internal::symbolic_head(git_dir);
  // A definite "no such ref" is needed here. A detached HEAD or a lookup without an answer goes on
  // to read-tree, whose failure leaves the damaged index in place.
  const bool unborn = head && internal::ref_exists(internal::common_git_dir_of(git_dir), *head) ==
                                  std::optional<bool>(false);
  if (!unborn) {
    GitResult rebuilt = git.run({"read-tree", "HEAD"}, kIndexRebuildTimeLimit, std::move(stop),
                                {{"GIT_INDEX_FILE", platform::path_to_utf8_lossy(rebuilt_index)}});
    if (!rebuilt) return Err{std::move(rebuilt).error()};
  }
  const fs::path aside = aside_name(git_dir);
  // A copy rather than a move, so "index" stays where it is until the swap. Without options
  // copy_file() fails when the target exists, so an earlier copy is not overwritten.
  fs::copy_file(index, aside, ec);
  if (ec) return Err{GitError(Io{ec})};
  // remove() returns a bool, so the comma passes on ec as the result instead.
  const std::error_code replaced =
      unborn ? (fs::remove(index, ec), ec) : platform::rename_file(rebuilt_index, index);
  if (replaced) return Err{GitError(Io{replaced})};
  std::vector<RecoveryAction> actions;
  actions.push_back(
      RecoveryAction{RecoveryAction::Kind::kKeptAside, aside, {}, "the damaged index kept aside"});
  actions.push_back(RecoveryAction{RecoveryAction::Kind::kRebuilt,
                                   index,
                                   {},
                                   unborn
                                       ? "the index started empty (the branch has no commit)"
                                       : "the index rebuilt from HEAD; the work tree untouched"});
  return actions;
}

GitResult run_healing_index(const internal::WorkTreeGit& git, const std::vector<std::string>& args,
                            std::chrono::nanoseconds time_limit, std::stop_token stop,
                            std::vector<RecoveryAction>& actions) {
  GitResult first = git.run(args, time_limit, stop);
  // Success and failures of another kind go back unchanged; nothing has been touched yet.
  if (first || !says_index_damaged(first.error())) return first;
  const std::optional<fs::path> git_dir = internal::own_git_dir(git.work_tree());
  if (!git_dir) return first;
  // Absolute, as git gets it in GIT_INDEX_FILE after "-C" has moved it.
  std::error_code ec;
  fs::path absolute = fs::absolute(*git_dir, ec);
  auto rebuilt = rebuild_index(git, ec ? *git_dir : absolute, stop);
  if (!rebuilt) return first;
  for (RecoveryAction& action : rebuilt.value()) actions.push_back(std::move(action));
  // Once more and no further, whatever comes of it. Each run gets the whole limit: with 30 s and
  // the rebuild's 5 s, a call can last about 65 s.
  return git.run(args, time_limit, std::move(stop));
}

}  // namespace zem::sync::recovery
