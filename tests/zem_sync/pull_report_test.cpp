// The texts of a pull's report, the hints, the progress line and the
// suggestions for mistyped words, without git.
#include "zem-sync/pull_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zem-sync/cli.h"
#include "zem-sync/progress_line.h"

namespace zem::cli {
namespace {

using sync::PullStep;

// git's own words for each class, as git 2.39 writes them.
TEST(ClassifyFailure, ByGitsStandardError) {
  const struct {
    PullStep step;
    std::string_view stderr_text;
    FailureClass expected;
  } cases[] = {
      {PullStep::kFetch, "fatal: couldn't find remote ref nope\n", FailureClass::kMissingBranch},
      {PullStep::kFetch,
       "remote: Invalid username or password.\nfatal: Authentication failed for "
       "'https://example.invalid/data.git/'\n",
       FailureClass::kAuthentication},
      {PullStep::kFetch,
       "fatal: could not read Username for 'https://example.invalid': terminal prompts "
       "disabled\n",
       FailureClass::kAuthentication},
      {PullStep::kFetch,
       "git@example.invalid: Permission denied (publickey).\nfatal: Could not read from remote "
       "repository.\n",
       FailureClass::kAuthentication},
      {PullStep::kFetch,
       "fatal: unable to access 'https://nowhere.invalid/x.git/': Could not resolve host: "
       "nowhere.invalid\n",
       FailureClass::kUnreachable},
      {PullStep::kFetch,
       "fatal: '/gone/remote.git' does not appear to be a git repository\nfatal: Could not read "
       "from remote repository.\n",
       FailureClass::kUnreachable},
      {PullStep::kFetch,
       "ssh: connect to host example.invalid port 22: Connection refused\r\nfatal: Could not "
       "read from remote repository.\n",
       FailureClass::kUnreachable},
      {PullStep::kFetch,
       "error: cannot lock ref 'refs/remotes/origin/main': Unable to create "
       "'/w/.git/refs/remotes/origin/main.lock': File exists.\n",
       FailureClass::kLeftByAnotherTool},
      {PullStep::kRebase,
       "error: could not apply 9c8f172... mine\nhint: Resolve all conflicts manually, mark them\n",
       FailureClass::kConflict},
      {PullStep::kRebase, "CONFLICT (modify/delete): seed.txt deleted in HEAD\n",
       FailureClass::kConflict},
      {PullStep::kRebase,
       "fatal: Unable to create '/w/.git/index.lock': File exists.\n\nAnother git process seems "
       "to be running in this repository\n",
       FailureClass::kLeftByAnotherTool},
      {PullStep::kRebase,
       "error: cannot rebase: You have unstaged changes.\nfatal: You have not concluded your "
       "merge (MERGE_HEAD exists).\n",
       FailureClass::kLeftByAnotherTool},
      {PullStep::kRebase, "fatal: invalid upstream 'refs/remotes/origin/main'\n",
       FailureClass::kOther},
      {PullStep::kFetch, "fatal: something new\n", FailureClass::kOther},
      // A conflict is the rebase's; the fetch has none.
      {PullStep::kFetch, "error: could not apply\n", FailureClass::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure(c.step, c.stderr_text), c.expected) << c.stderr_text;
  }
}

TEST(LockFileIn, TheQuotedPathOfGitsMessage) {
  EXPECT_EQ(lock_file_in("fatal: Unable to create '/w/.git/index.lock': File exists.\n"),
            "/w/.git/index.lock");
  EXPECT_EQ(lock_file_in("fatal: Unable to create 'C:/Users/Jos\xC3\xA9/w/.git/index.lock': File "
                         "exists."),
            "C:/Users/Jos\xC3\xA9/w/.git/index.lock");
  EXPECT_EQ(lock_file_in("fatal: Unable to create '/w/.git/index.lock\n': File exists."),
            std::nullopt);
  EXPECT_EQ(lock_file_in("fatal: no lock here"), std::nullopt);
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
}

TEST(HintText, OneLineForEachClass) {
  HintFacts facts{"/w", "main", {}, std::nullopt};
  EXPECT_EQ(hint_text(FailureClass::kOther, facts), "");
  for (const FailureClass failure :
       {FailureClass::kAuthentication, FailureClass::kUnreachable, FailureClass::kMissingBranch,
        FailureClass::kConflict, FailureClass::kLeftByAnotherTool}) {
    const std::string hint = hint_text(failure, facts);
    EXPECT_FALSE(hint.empty()) << to_json_name(failure);
    EXPECT_EQ(hint.find('\n'), std::string::npos) << hint;
    EXPECT_NE(hint.find("/w"), std::string::npos) << hint;
  }
  EXPECT_NE(hint_text(FailureClass::kMissingBranch, facts).find("origin has no branch main"),
            std::string::npos);

  facts.conflicted_files = {"a.txt", "b c.txt"};
  EXPECT_EQ(hint_text(FailureClass::kConflict, facts),
            "the rebase stopped on a conflict in a.txt, b c.txt: resolve it and run git -C /w "
            "rebase --continue, or leave it to the next pull, which aborts the rebase and tries "
            "again");
  facts.conflicted_files = {"1", "2", "3", "4", "5"};
  EXPECT_NE(hint_text(FailureClass::kConflict, facts).find("in 1, 2, 3 and 2 more:"),
            std::string::npos);

  facts.lock_file = "/w/.git/index.lock";
  EXPECT_EQ(hint_text(FailureClass::kLeftByAnotherTool, facts),
            "another git command is running in /w, or one ended without removing its lock file: "
            "once none runs there, remove /w/.git/index.lock");
}

TEST(SummaryLines, SayWhatThePullDid) {
  const std::optional<std::uint64_t> unknown;
  const struct {
    const char* name;
    bool aborted;
    bool stashed;
    std::optional<std::uint64_t> fetched;
    std::optional<std::uint64_t> ahead;
    bool succeeded;
    std::vector<std::string> lines;
  } cases[] = {
      {"up to date", false, false, 0, 0, true, {"already up to date with origin/main"}},
      {"local commits ahead",
       false,
       false,
       0,
       1,
       true,
       {"already up to date with origin/main; 1 local commit is ahead of it"}},
      {"commits fetched", false, false, 1, 0, true, {"1 commit came from origin/main"}},
      {"local commits replayed",
       false,
       false,
       3,
       2,
       true,
       {"3 commits came from origin/main; 2 local commits were replayed on top"}},
      {"counts unknown", false, false, unknown, 2, true, {"up to date with origin/main"}},
      {"stashed and aborted",
       true,
       true,
       2,
       1,
       true,
       {"aborted the rebase that was in progress first; git's reflog still has its commits (git "
        "-C /w reflog)",
        "local changes are in the stash as stash@{0} (0123456), not applied back; to get them "
        "back: git -C /w stash pop",
        "2 commits came from origin/main; 1 local commit was replayed on top"}},
      {"failed after the stash",
       false,
       true,
       unknown,
       unknown,
       false,
       {"local changes are in the stash as stash@{0} (0123456), not applied back; to get them "
        "back: git -C /w stash pop"}},
      {"failed", false, false, unknown, unknown, false, {}},
  };
  for (const auto& c : cases) {
    PullFacts facts;
    facts.aborted_rebase = c.aborted;
    if (c.stashed) facts.stash = StashEntry{"stash@{0}", "0123456789abcdef", "0123456"};
    facts.fetched = c.fetched;
    facts.ahead = c.ahead;
    EXPECT_EQ(summary_lines(facts, "main", "/w", c.succeeded), c.lines) << c.name;
  }
}

TEST(StepPhrase, NamesTheStepAndItsLimit) {
  EXPECT_EQ(step_phrase(PullStep::kFetch) + " took longer than " +
                limit_text(sync::step_time_limit(PullStep::kFetch)),
            "the fetch from origin took longer than 30 s");
  EXPECT_EQ(step_phrase(PullStep::kRebase), "the rebase");
  EXPECT_EQ(limit_text(std::chrono::seconds{60}), "1 min");
  EXPECT_EQ(limit_text(std::chrono::seconds{115}), "1 min 55 s");
}

TEST(ClosestMatch, SuggestsOnlyNearWords) {
  const std::vector<std::string_view> commands = {"pull", "status", "help"};
  const std::vector<std::string_view> options = {"--branch", "--json",    "--help",
                                                 "-h",       "--version", "-V"};
  const struct {
    std::string_view word;
    const std::vector<std::string_view>& candidates;
    std::optional<std::string> match;
  } cases[] = {
      {"pul", commands, "pull"},      {"pulll", commands, "pull"},
      {"stauts", commands, "status"}, {"stat", commands, "status"},
      {"hlep", commands, "help"},     {"--brnach", options, "--branch"},
      {"--jsno", options, "--json"},  {"--verison", options, "--version"},
      {"-v", options, "-V"},          {"--HELP", options, "--help"},
      {"pu", commands, std::nullopt}, {"frobnicate", commands, std::nullopt},
      {"-x", options, std::nullopt},  {"--force", options, std::nullopt},
      {"", commands, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(closest_match(c.word, c.candidates), c.match) << c.word;
}

// The line shows the step and its seconds, is redrawn each second and
// erased with spaces, never with an escape sequence.
TEST(ProgressLine, DrawsRedrawsAndErases) {
  std::ostringstream terminal;
  {
    ProgressLine line(terminal);
    line.show("stash");
    line.show("fetch from origin");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    line.clear();
    const std::string after_clear = terminal.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(terminal.str(), after_clear) << "drawn after clear()";
  }
  const std::string shown = terminal.str();
  const std::string stash = "zem-sync: stash... 0 s";
  const std::string erase_stash = "\r" + std::string(stash.size(), ' ') + "\r";
  EXPECT_EQ(shown.rfind("\r" + stash + erase_stash + "\rzem-sync: fetch from origin... 0 s", 0), 0U)
      << shown;
  EXPECT_NE(shown.find("\rzem-sync: fetch from origin... 1 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rzem-sync: fetch from origin... 2 s"), std::string::npos) << shown;
  const std::string fetch = "zem-sync: fetch from origin... 2 s";
  EXPECT_EQ(shown.substr(shown.size() - fetch.size() - 2),
            "\r" + std::string(fetch.size(), ' ') + "\r")
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zem::cli
