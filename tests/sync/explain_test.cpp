// Why a pull failed, as explain() tells it: each kind from a real git's
// standard error or a real repository's state, and the texts that git
// 2.39 writes for the causes that a test cannot bring about (credentials).
#include "zem/sync/explain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/pull_internal.h"
#include "common/sync/repository_lock.h"
#include "common/sync_fixtures.h"
#include "sync/pull_summary_testing.h"
#include "sync/sync_testing.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using test_support::pull_with_summary;
using test_support::SummarisedPull;
using test_support::SyncRepoTest;
using zem::testing::change_seed_on_both_branches;
using zem::testing::commit_file;
using zem::testing::git_ok;
using zem::testing::run_git;
using zem::testing::SeededRepos;

// A pull and the explanation of its failure.
struct Explained {
  PullResult result = Ok{};
  PullSummary summary;
  Explanation explanation;
};

Explained pull_and_explain(const std::string& branch, const fs::path& work_tree,
                           std::stop_token stop = {}) {
  SummarisedPull pull = pull_with_summary(branch, work_tree, std::move(stop));
  Explained out;
  out.result = std::move(pull.result);
  if (!pull.summaries.empty()) out.summary = std::move(pull.summaries.back());
  if (!out.result) out.explanation = explain(out.result.error(), out.summary);
  return out;
}

std::string describe(const Explanation& e) {
  std::string text = "kind " + e.kind + "\nheadline " + e.headline + "\nhint " + e.hint + "\n";
  for (const std::string& line : e.git_lines) text += "  " + line + "\n";
  return text;
}

// Two branches of the work tree that change seed.txt each its own way;
// `git <what> side` then stops on the conflict.
void stop_on_a_conflict_with_side(const SeededRepos& r, const std::vector<std::string>& what) {
  change_seed_on_both_branches(r);
  ASSERT_NE(run_git(r.work, what).exit_status, 0);
}

struct Case {
  const char* name;
  std::function<void(const SeededRepos&)> setup;
  std::string branch;  // empty: the repository's own
  std::string kind;
  std::optional<PullStep> step;
  bool recurs;
  // After "git -C <work tree>"; empty: no command.
  std::vector<std::string> command;
  std::optional<GitOperation> operation;
};

class ExplainTest : public SyncRepoTest {};

TEST_F(ExplainTest, EachFailureFromARealRepository) {
  const Case cases[] = {
      {"missing branch",
       [](const SeededRepos&) {},
       "no-such-branch",
       "missing-branch",
       PullStep::kFetch,
       true,
       {"ls-remote", "--heads", "origin"},
       std::nullopt},
      {"unreachable remote",
       [](const SeededRepos& r) {
         git_ok(r.work, {"remote", "set-url", "origin",
                         platform::path_to_utf8_lossy(r.remote.parent_path() / "gone.git")});
       },
       "",
       "unreachable",
       PullStep::kFetch,
       false,
       {"remote", "get-url", "origin"},
       std::nullopt},
      {"no origin remote",
       [](const SeededRepos& r) {
         git_ok(r.work, {"remote", "remove", "origin"});
       },
       "",
       "no-origin-remote",
       PullStep::kFetch,
       true,
       {"remote", "add", "origin", "URL"},
       std::nullopt},
      {"conflict that -X theirs cannot settle",
       [](const SeededRepos& r) { r.make_unresolvable_conflict(); },
       "",
       "conflict",
       PullStep::kRebase,
       true,
       {"rebase", "--continue"},
       std::nullopt},
      {"stale index.lock with a dirty tree",
       [](const SeededRepos& r) {
         r.push_from_seeder("other.txt", "other\n");
         std::ofstream(r.work / "seed.txt") << "edited, not committed\n";
         std::ofstream(r.work / ".git" / "index.lock") << "";
       },
       "",
       "left-by-another-tool",
       PullStep::kStash,
       true,
       {},
       std::nullopt},
      {"merge stopped on a conflict",
       [](const SeededRepos& r) {
         stop_on_a_conflict_with_side(r, {"merge", "-q", "side"});
       },
       "",
       "left-by-another-tool",
       PullStep::kRebase,
       true,
       {"merge", "--abort"},
       GitOperation::kMerge},
      {"cherry-pick stopped on a conflict",
       [](const SeededRepos& r) {
         stop_on_a_conflict_with_side(r, {"cherry-pick", "side"});
       },
       "",
       "left-by-another-tool",
       PullStep::kRebase,
       true,
       {"cherry-pick", "--abort"},
       GitOperation::kCherryPick},
      {"revert stopped on a conflict",
       [](const SeededRepos& r) {
         commit_file(r.work, "seed.txt", "one\n", "one");
         commit_file(r.work, "seed.txt", "two\n", "two");
         ASSERT_NE(run_git(r.work, {"revert", "--no-edit", "HEAD~1"}).exit_status, 0);
       },
       "",
       "left-by-another-tool",
       PullStep::kRebase,
       true,
       {"revert", "--abort"},
       GitOperation::kRevert},
      {"git am stopped (its rebase-apply cannot be aborted as a rebase)",
       [](const SeededRepos& r) {
         const fs::path patches = r.work.parent_path() / "patches";
         git_ok(r.work, {"checkout", "-q", "-b", "side"});
         commit_file(r.work, "seed.txt", "side edit\n", "side edit");
         git_ok(r.work, {"format-patch", "-q", "-1", "-o", platform::path_to_utf8_lossy(patches)});
         git_ok(r.work, {"checkout", "-q", r.branch});
         commit_file(r.work, "seed.txt", "main edit\n", "main edit");
         std::vector<std::string> am = {"am", "-q"};
         for (const auto& entry : fs::directory_iterator(patches)) {
           am.push_back(platform::path_to_utf8_lossy(entry.path()));
         }
         ASSERT_NE(run_git(r.work, am).exit_status, 0);
       },
       "",
       "left-by-another-tool",
       PullStep::kRebase,
       true,
       {"am", "--abort"},
       GitOperation::kAm},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temp_.path() / ("case-" + std::to_string(n++));
    fs::create_directories(dir);
    const SeededRepos repos = zem::testing::make_seeded_repos(dir);
    c.setup(repos);
    const std::string branch = c.branch.empty() ? repos.branch : c.branch;
    const Explained pulled = pull_and_explain(branch, repos.work);
    ASSERT_FALSE(pulled.result);
    const Explanation& e = pulled.explanation;
    const std::string wt = platform::path_to_utf8_lossy(repos.work);
    EXPECT_EQ(e.kind, c.kind) << describe(e);
    EXPECT_EQ(e.step, c.step) << describe(e);
    EXPECT_EQ(e.recurs, c.recurs);
    EXPECT_EQ(e.operation, c.operation);
    EXPECT_EQ(e.headline,
              "could not pull origin/" + branch + ": " + step_phrase(*c.step) + " failed");
    // One sentence, git's lines without progress or colour.
    EXPECT_FALSE(e.hint.empty());
    EXPECT_EQ(e.hint.find('\n'), std::string::npos) << e.hint;
    EXPECT_FALSE(e.git_lines.empty());
    for (const std::string& line : e.git_lines) {
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find("Rebasing ("), std::string::npos) << line;
    }
    if (c.command.empty()) {
      EXPECT_TRUE(e.hint_command.empty());
    } else {
      std::vector<std::string> command = {"git", "-C", wt};
      command.insert(command.end(), c.command.begin(), c.command.end());
      EXPECT_EQ(e.hint_command, command);
      EXPECT_NE(e.hint.find(command_text(command)), std::string::npos) << e.hint;
    }
  }
}

TEST_F(ExplainTest, AConflictNamesItsFilesAndGitsLinesCarryNoColour) {
  git_ok(work_, {"config", "color.ui", "always"});
  git_ok(work_, {"config", "color.advice", "always"});
  repos_.make_unresolvable_conflict();
  const Explained pulled = pull_and_explain(branch_, work_);
  ASSERT_FALSE(pulled.result);
  const Explanation& e = pulled.explanation;
  EXPECT_EQ(e.kind, "conflict") << describe(e);
  EXPECT_EQ(e.conflicted_files, std::vector<std::string>{"seed.txt"});
  EXPECT_NE(e.hint.find("conflict in seed.txt"), std::string::npos) << e.hint;
  for (const std::string& line : e.git_lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // The next pull meets it again, as the explanation said.
  const Explained again = pull_and_explain(branch_, work_);
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.explanation.kind, "conflict");
  EXPECT_TRUE(again.summary.rebase_aborted);
}

TEST_F(ExplainTest, AStaleLockNamesTheLockAndItsAge) {
  push_from_seeder("other.txt", "other\n");
  std::ofstream(work_ / "seed.txt") << "edited, not committed\n";
  const fs::path lock = work_ / ".git" / "index.lock";
  std::ofstream(lock) << "";
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(3));
  const Explained pulled = pull_and_explain(branch_, work_);
  ASSERT_FALSE(pulled.result);
  const Explanation& e = pulled.explanation;
  ASSERT_TRUE(e.lock_file) << describe(e);
  EXPECT_TRUE(fs::equivalent(platform::path_from_utf8(*e.lock_file), lock));
  ASSERT_TRUE(e.lock_age);
  EXPECT_GE(*e.lock_age, std::chrono::minutes(3));
  EXPECT_NE(e.hint.find("(made 3 min"), std::string::npos) << e.hint;
  const std::string word = shell_word(*e.lock_file);
  EXPECT_EQ(e.hint.substr(e.hint.size() - word.size()), word);
}

TEST_F(ExplainTest, NoRepositoryADetachedHeadAStopAndABusyLock) {
  {
    SCOPED_TRACE("no repository");
    const fs::path plain = temp_.path() / "plain";
    fs::create_directories(plain);
    const Explained pulled = pull_and_explain("main", plain);
    ASSERT_FALSE(pulled.result);
    EXPECT_EQ(pulled.explanation.kind, "not-a-repository") << describe(pulled.explanation);
    EXPECT_TRUE(pulled.explanation.recurs);
    const PullResult current = pull_current_branch(plain);
    ASSERT_FALSE(current);
    EXPECT_EQ(explain(current.error(), {}).kind, "not-a-repository");
  }
  {
    SCOPED_TRACE("detached HEAD");
    git_ok(work_, {"checkout", "-q", "--detach"});
    const PullResult result = pull_current_branch(work_);
    ASSERT_FALSE(result);
    const Explanation e = explain(result.error(), {});
    EXPECT_EQ(e.kind, "detached-head");
    EXPECT_EQ(e.hint_command,
              (std::vector<std::string>{"git", "-C", platform::path_to_utf8_lossy(work_), "switch",
                                        "BRANCH"}));
    git_ok(work_, {"checkout", "-q", branch_});
  }
  {
    SCOPED_TRACE("stopped");
    std::stop_source stop;
    stop.request_stop();
    const Explained pulled = pull_and_explain(branch_, work_, stop.get_token());
    ASSERT_FALSE(pulled.result);
    EXPECT_EQ(pulled.explanation.kind, "cancelled");
    EXPECT_FALSE(pulled.explanation.recurs);
    EXPECT_TRUE(pulled.explanation.hint.empty());
  }
  {
    SCOPED_TRACE("another pull holds the lock");
    const std::optional<fs::path> lock_file = internal::pull_lock_path(work_);
    ASSERT_TRUE(lock_file);
    auto held = platform::FileLock::acquire(*lock_file, std::chrono::milliseconds(0), {});
    ASSERT_TRUE(std::holds_alternative<platform::FileLock>(held));
    PullSummary summary;
    PullObserver observer;
    observer.finished = [&summary](const PullSummary& s) { summary = s; };
    const PullResult result = internal::pull_branch_waiting(
        branch_, work_, std::stop_token(), observer, std::chrono::milliseconds(50));
    ASSERT_FALSE(result);
    const Explanation e = explain(result.error(), summary);
    EXPECT_EQ(e.kind, "pull-in-progress");
    EXPECT_EQ(e.step, PullStep::kWaitForLock);
    EXPECT_FALSE(e.recurs);
    EXPECT_FALSE(e.hint.empty());
  }
}

// A timeout has no standard error to read: its step and limit say it.
TEST(Explain, ATimeoutNamesTheStepAndItsLimit) {
  PullSummary summary;
  summary.branch = "main";
  summary.work_tree = "/w";
  summary.failed_step = PullStep::kFetch;
  const Explanation fetch = explain(GitError(Timeout{}), summary);
  EXPECT_EQ(fetch.kind, "timeout");
  EXPECT_EQ(fetch.time_limit, step_time_limit(PullStep::kFetch));
  EXPECT_FALSE(fetch.recurs);
  EXPECT_EQ(fetch.headline,
            "could not pull origin/main: the fetch from origin took longer than 30 s and was "
            "stopped");
  EXPECT_EQ(fetch.hint_command,
            (std::vector<std::string>{"git", "-C", "/w", "remote", "get-url", "origin"}));
  summary.failed_step = PullStep::kRebase;
  const Explanation rebase = explain(GitError(Timeout{}), summary);
  EXPECT_EQ(rebase.kind, "timeout");
  EXPECT_TRUE(rebase.hint_command.empty());
  EXPECT_FALSE(rebase.hint.empty());
}

// git's own words, as git 2.39 writes them, for causes that need a server.
TEST(Explain, ByGitsStandardError) {
  const struct {
    PullStep step;
    std::string_view stderr_text;
    std::string_view kind;
  } cases[] = {
      {PullStep::kFetch, "fatal: couldn't find remote ref nope\n", "missing-branch"},
      {PullStep::kFetch,
       "remote: Invalid username or password.\nfatal: Authentication failed for "
       "'https://example.invalid/data.git/'\n",
       "authentication"},
      {PullStep::kFetch,
       "fatal: could not read Username for 'https://example.invalid': terminal prompts "
       "disabled\n",
       "authentication"},
      {PullStep::kFetch,
       "git@example.invalid: Permission denied (publickey).\nfatal: Could not read from remote "
       "repository.\n",
       "authentication"},
      {PullStep::kFetch,
       "fatal: unable to access 'https://nowhere.invalid/x.git/': Could not resolve host: "
       "nowhere.invalid\n",
       "unreachable"},
      {PullStep::kFetch,
       "ssh: connect to host example.invalid port 22: Connection refused\r\nfatal: Could not "
       "read from remote repository.\n",
       "unreachable"},
      {PullStep::kFetch,
       "fatal: 'origin' does not appear to be a git repository\nfatal: Could not read from "
       "remote repository.\n",
       "no-origin-remote"},
      {PullStep::kFetch,
       "error: cannot lock ref 'refs/remotes/origin/main': Unable to create "
       "'/w/.git/refs/remotes/origin/main.lock': File exists.\n",
       "left-by-another-tool"},
      {PullStep::kRebase,
       "error: could not apply 9c8f172... mine\nhint: Resolve all conflicts manually, mark them\n",
       "conflict"},
      {PullStep::kRebase, "CONFLICT (modify/delete): seed.txt deleted in HEAD\n", "conflict"},
      {PullStep::kRebase,
       "error: cannot rebase: You have unstaged changes.\nfatal: You have not concluded your "
       "merge (MERGE_HEAD exists).\n",
       "left-by-another-tool"},
      {PullStep::kRebase, "fatal: invalid upstream 'refs/remotes/origin/main'\n", "other"},
      {PullStep::kFetch, "fatal: something new\n", "other"},
      // A conflict is the rebase's; the fetch has none.
      {PullStep::kFetch, "error: could not apply\n", "other"},
  };
  for (const auto& c : cases) {
    PullSummary summary;
    summary.branch = "main";
    summary.work_tree = "/w";
    summary.failed_step = c.step;
    const Explanation e = explain(GitError(Nonzero{std::string(c.stderr_text)}), summary);
    EXPECT_EQ(e.kind, c.kind) << c.stderr_text;
    EXPECT_EQ(e.hint.empty(), c.kind == "other") << c.stderr_text;
  }
}

TEST(Explain, GitLinesWithoutProgressOrColour) {
  EXPECT_EQ(git_lines_of("Rebasing (1/2)\rRebasing (2/2)\rerror: could not apply f62054a... my "
                         "notes\n\x1b[33mhint: \x1b[mResolve all conflicts\n\n"),
            (std::vector<std::string>{"error: could not apply f62054a... my notes",
                                      "hint: Resolve all conflicts"}));
  EXPECT_EQ(git_lines_of("fatal: unable to access 'https://me:secret@host/x.git/'\r\n"),
            std::vector<std::string>{"fatal: unable to access 'https://***@host/x.git/'"});
}

TEST(Explain, TextLinesSplitAtEveryLineEnding) {
  EXPECT_EQ(text_lines("a\nb\r\nc\rd"), (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_EQ(text_lines("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(text_lines(""), std::vector<std::string_view>{});
}

TEST(Explain, ALockFileInGitsMessageAndTheHintThatNamesIt) {
  PullSummary summary;
  summary.branch = "main";
  summary.work_tree = "/w";
  summary.failed_step = PullStep::kRebase;
  const Explanation e = explain(
      GitError(Nonzero{"fatal: Unable to create '/nowhere/.git/index.lock': File exists.\n"}),
      summary);
  EXPECT_EQ(e.kind, "left-by-another-tool");
  EXPECT_EQ(e.lock_file,
            platform::path_to_utf8_lossy(
                platform::path_from_utf8("/nowhere/.git/index.lock").make_preferred()));
  EXPECT_EQ(e.lock_age, std::nullopt) << "no such file to date";
  EXPECT_EQ(e.hint,
            "another git command is running in /w, or one ended without removing its lock file: "
            "once none runs there, remove " +
                shell_word(*e.lock_file));
  // A line break inside the quotes is no path of git's.
  const Explanation broken = explain(
      GitError(Nonzero{"fatal: Unable to create '/w/.git/index.lock\n': File exists."}), summary);
  EXPECT_EQ(broken.lock_file, std::nullopt);
}

TEST(Explain, RecoveryBlockedAndOtherRefusals) {
  PullSummary summary;
  summary.branch = "main";
  summary.work_tree = "/w";
  const struct {
    PullError error;
    std::string_view kind;
  } cases[] = {
      {RecoveryBlocked{RecoveryBlocked::Reason::kLockPathNotAFile, "/w/.git/zem-pull.lck", ""},
       "lock-path-not-a-file"},
      {RecoveryBlocked{RecoveryBlocked::Reason::kLiveProcess, "/w/.git", "git 1234"},
       "live-process"},
      {RecoveryBlocked{RecoveryBlocked::Reason::kForeignLock, "/w/.git/index.lock", "5 min old"},
       "foreign-lock"},
      {RecoveryBlocked{RecoveryBlocked::Reason::kSaveFailed, "/w", "error"}, "save-failed"},
      {RecoveryBlocked{RecoveryBlocked::Reason::kUnusableRebase, "/w/.git/rebase-merge", ""},
       "unusable-rebase"},
      {InvalidWorkTree{"/w"}, "invalid-work-tree"},
      {InvalidBranchName{"-x"}, "invalid-branch-name"},
  };
  for (const auto& c : cases) {
    const Explanation e = explain(c.error, summary);
    EXPECT_EQ(e.kind, c.kind) << debug_text(c.error);
    EXPECT_FALSE(e.hint.empty()) << c.kind;
    EXPECT_EQ(e.hint.find('\n'), std::string::npos) << e.hint;
    EXPECT_FALSE(e.headline.empty()) << c.kind;
  }
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldChange) {
  const struct {
    std::string_view text;
    std::string_view word;
  } cases[] = {
      {"/home/me/zem-data", "/home/me/zem-data"},
      {"wt-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC", "wt-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC"},
      {"/home/me/my data", "\"/home/me/my data\""},
      {"C:\\Users\\Jos\xC3\xA9\\wt", "\"C:\\Users\\Jos\xC3\xA9\\wt\""},
      {"~/wt", "\"~/wt\""},
      {"it's", "\"it's\""},
      {"$HOME/wt", "'$HOME/wt'"},
      {"a\"b'c", "'a\"b'\\''c'"},
      {"\\\\server\\share", "'\\\\server\\share'"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
  EXPECT_EQ(command_text({"git", "-C", "/my data", "stash", "pop"}),
            "git -C \"/my data\" stash pop");
}

TEST(StepPhrase, NamesTheStepAndItsLimit) {
  EXPECT_EQ(step_phrase(PullStep::kFetch), "the fetch from origin");
  EXPECT_EQ(step_phrase(PullStep::kRebase), "the rebase");
  EXPECT_EQ(limit_text(std::chrono::seconds{60}), "1 min");
  EXPECT_EQ(limit_text(std::chrono::seconds{115}), "1 min 55 s");
}

}  // namespace
}  // namespace zem::sync
