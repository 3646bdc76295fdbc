/*
 * Stores what the index and the work tree hold beyond HEAD as a stash entry, leaving the files
 * where they are. save_work() drives a Saver, which stages everything into a copy of the index,
 * turns the copy into trees, wraps these in commits and hands the result to "git stash store". The
 * gits that stage and write trees see only the copy, through GIT_INDEX_FILE. If git calls the
 * index damaged, it is rebuilt and the save is tried once more. The copy has a fixed name, so two
 * saves must not run at once in one git directory.
 */
#include "common/sync/recovery/work_save.h"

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
#include "common/sync/recovery/index_repair.h"
#include "common/sync/work_tree_git.h"
#include "zem/sync/git_error.h"

namespace zem::sync::recovery {
namespace {

namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// `what` names the step for the message; `error` decides whether the index is rebuilt, the stop
// passed on or the failure reported.
struct SaveFailure {
  std::string what;
  GitError error;
};

using Step = Result<std::string, SaveFailure>;

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// "a\nb" as its lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // `begin` may equal the size, so "a\n" gives "a" and an empty line, and an empty text gives one
  // empty line. The checks on exact lines in run() therefore need output without a final line
  // feed.
  while (begin <= text.size()) {
    const std::size_t lf = text.find('\n', begin);
    std::string line = text.substr(begin, lf == std::string::npos ? std::string::npos : lf - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    begin = lf + 1;
  }
  return lines;
}

// Keeps references to the git runner and the stop token, which must both outlive it. run() starts
// by clearing, so it can be called again after a failure.
class Saver {
 public:
  Saver(const internal::WorkTreeGit& git, const fs::path& git_dir, const std::stop_token& stop)
      : git_(git), git_dir_(git_dir), temp_index_(git_dir / "zem-save-index"), stop_(stop) {}

  // The entry's commit, or nullopt when nothing is beyond HEAD.
  Result<std::optional<std::string>, SaveFailure> run(const std::string& message) {
    // A lock file left beside the copy would make git refuse to write that index.
    clear();
    const Env env = {{"GIT_INDEX_FILE", platform::path_to_utf8_lossy(temp_index_)}};
    // The commit and its tree come from one git, so they belong to the same HEAD.
    Step head = git("rev-parse HEAD", {"rev-parse", "HEAD", "HEAD^{tree}"}, {});
    if (!head) return Err{std::move(head).error()};
    const std::vector<std::string> head_lines = lines_of(head.value());
    if (head_lines.size() != 2) {
      return Err{SaveFailure{"rev-parse HEAD", GitError(Nonzero{head.value()})}};
    }
    const std::string& head_commit = head_lines[0];
    const std::string& head_tree = head_lines[1];

    std::error_code ec;
    // Without an index file nothing is copied, and git starts from an empty index at the temporary
    // path.
    if (fs::exists(git_dir_ / "index", ec)) {
      fs::copy_file(git_dir_ / "index", temp_index_, fs::copy_options::overwrite_existing, ec);
      if (ec) return Err{SaveFailure{"copy of the index", GitError(Io{ec})}};
    }
    // What was staged; an index with unmerged entries has no tree, and
    // then HEAD's stands for it (the files themselves go into the work
    // tree's tree below all the same).
    std::string index_tree = head_tree;
    // Has to run before "add -A", which overwrites in the copy what was staged.
    Step staged = git("write-tree", {"write-tree"}, env);
    if (staged) {
      index_tree = staged.value();
    } else if (says_index_damaged(staged.error().error) || is_cancelled(staged.error().error)) {
      // A damaged index goes back to save_work() for the rebuild, and a stop ends the save. Other
      // failures fall through with HEAD's tree.
      return Err{std::move(staged).error()};
    }
    // Takes in changed, deleted and untracked files, though not ignored ones. Unmerged files go in
    // as they stand, which resolves their entries in the copy and lets the next write-tree
    // succeed.
    Step added = git("add -A", {"add", "-A"}, env, kSaveAddTimeLimit);
    if (!added) return Err{std::move(added).error()};
    Step work = git("write-tree", {"write-tree"}, env);
    if (!work) return Err{std::move(work).error()};
    const std::string& work_tree = work.value();
    // Both trees count: a change that was staged and then undone in the file leaves the work tree
    // equal to HEAD, yet the index still holds work.
    if (work_tree == head_tree && index_tree == head_tree) {
      clear();
      return std::optional<std::string>();
    }

    // The same work saved by an earlier recovery whose abort then failed:
    // not stored again.
    if (const GitResult newest =
            git_.run({"rev-parse", "refs/stash^{tree}", "refs/stash^1"}, kSaveStepTimeLimit, stop_);
        newest && lines_of(newest.value()) == std::vector<std::string>{work_tree, head_commit}) {
      // The existing entry's id is returned as if it had just been stored. If it cannot be read, a
      // new entry is made below.
      if (Step id = git("rev-parse refs/stash", {"rev-parse", "refs/stash"}, {})) {
        clear();
        return std::optional<std::string>(id.value());
      }
    }

    // A stash entry is a merge commit: its first parent is HEAD and its second a commit of the
    // index, itself a child of HEAD. Git tells the two apart by this order, and the comparison
    // above relies on it through "refs/stash^1".
    Step index_commit = commit("index on " + head_commit, index_tree, {head_commit});
    if (!index_commit) return Err{std::move(index_commit).error()};
    Step entry = commit(message, work_tree, {head_commit, index_commit.value()});
    if (!entry) return Err{std::move(entry).error()};
    // Until here the new commits are loose objects that no ref reaches. This step puts them on the
    // stash list, so an earlier failure leaves the list as it was.
    Step stored = git("stash store", {"stash", "store", "-m", message, entry.value()}, {});
    if (!stored) return Err{std::move(stored).error()};
    clear();
    return std::optional<std::string>(entry.value());
  }

  // A leftover of a save that died: ours by name, and only ever used under
  // the pull lock.
  void clear() const {
    remove_quietly(temp_index_);
    // Appends to a temporary copy of the path; temp_index_ itself keeps its name.
    remove_quietly(fs::path(temp_index_) += ".lock");
  }

 private:
  static bool is_cancelled(const GitError& error) {
    return std::holds_alternative<Cancelled>(error);
  }

  Step git(std::string what, std::vector<std::string> args, const Env& env,
           std::chrono::seconds limit = kSaveStepTimeLimit) const {
    GitResult result = git_.run(std::move(args), limit, stop_, env);
    if (!result) return Err{SaveFailure{std::move(what), std::move(result).error()}};
    return std::move(result).value();
  }

  // The repository's identity, else a fixed one (a stash of a repository
  // with none would fail, and with it the save).
  Step commit(const std::string& message, const std::string& tree,
              const std::vector<std::string>& parents) const {
    std::vector<std::string> args = {"commit-tree", "-m", message};
    for (const std::string& parent : parents) {
      args.push_back("-p");
      args.push_back(parent);
    }
    args.push_back(tree);
    Step made = git("commit-tree", args, {});
    // Only a git that ran and failed is tried again, since another identity would not help against
    // a stop or a time limit. The variables apply to that one git and leave the configuration
    // alone.
    if (made || !std::holds_alternative<Nonzero>(made.error().error)) return made;
    return git("commit-tree", args,
               {{"GIT_AUTHOR_NAME", kFallbackName},
                {"GIT_AUTHOR_EMAIL", kFallbackEmail},
                {"GIT_COMMITTER_NAME", kFallbackName},
                {"GIT_COMMITTER_EMAIL", kFallbackEmail}});
  }

  const internal::WorkTreeGit& git_;
  fs::path git_dir_;
  fs::path temp_index_;
  const std::stop_token& stop_;
};

}  // namespace

// Gives the action for the stored entry, or nullopt when nothing was beyond HEAD. Only the
// rebuild's actions go into `actions`, and they stay there even if the second save fails; adding
// the returned one is left to the caller.
Result<std::optional<RecoveryAction>, PullError> save_work(const internal::WorkTreeGit& git,
                                                           const fs::path& git_dir,
                                                           const std::string& message,
                                                           const std::stop_token& stop,
                                                           std::vector<RecoveryAction>& actions) {
  Saver saver(git, git_dir, stop);
  auto saved = saver.run(message);
  // The index first, then the save: a damaged one fails the save's first
  // git that reads it.
  if (!saved && says_index_damaged(saved.error().error)) {
    // If the rebuild fails as well, `saved` still holds the first failure, and that is the one
    // reported.
    auto rebuilt = rebuild_index(git, git_dir, stop);
    if (rebuilt) {
      for (RecoveryAction& action : rebuilt.value()) actions.push_back(std::move(action));
      saved = saver.run(message);
    }
  }
  if (!saved) {
    // A run that fails returns without clearing, so the copy is removed here.
    saver.clear();
    SaveFailure failure = std::move(saved).error();
    // A stop is passed on as such, not reported as a failed save.
    if (std::holds_alternative<Cancelled>(failure.error)) return Err{PullError(failure.error)};
    return Err{PullError(RecoveryBlocked{
        RecoveryBlocked::Reason::kSaveFailed, git.work_tree(),
        "the work tree could not be saved before ending the interrupted rebase (" + failure.what +
            ": " + reason_text(failure.error) + "); nothing was aborted"})};
  }
  if (!saved.value()) return std::optional<RecoveryAction>();
  return std::optional<RecoveryAction>(
      RecoveryAction{RecoveryAction::Kind::kSavedWork, git.work_tree(), *saved.value(), message});
}

}  // namespace zem::sync::recovery
