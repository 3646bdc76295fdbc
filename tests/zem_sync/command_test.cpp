// Drives the built zem-sync executable as a person would: real repositories
// in a temporary directory, a real process, its output and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"
#include "zem/sync/explain.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using test_support::CommandRun;
using test_support::describe;
using test_support::expect_pull_json;
using test_support::line_count;
using test_support::lines_of;
using test_support::run_zem_sync;
using test_support::ZemSyncRepoTest;
using test_support::ZemSyncTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;

// The stash entry that a pull made of the work before it ended a rebase,
// as the report names it.
std::string saved_work_commit(const fs::path& work_tree) {
  // refs/stash names the newest entry, so call this after the pull and before anything else
  // stashes. Twelve digits is the length at which the report names work saved before a rebase was
  // ended; the pull's own stash is shown at the length git's --short gives, so this helper does
  // not fit that one.
  return git_stdout(work_tree, {"rev-parse", "refs/stash"}).substr(0, 12);
}
using Json = nlohmann::json;

// `text` as a regular expression that matches it alone.
std::string regex_escape(const std::string& text) {
  // A backslash goes before each character that has a meaning in the regular expression:
  // "/tmp/a.b" becomes "/tmp/a\.b", and a Windows path's own backslashes come out doubled. Without
  // this, a dot in a temporary directory's name would match anything, and a backslash would change
  // what follows it. A '-' can stay bare, as it has a meaning only inside brackets.
  std::string out;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

TEST_F(ZemSyncRepoTest, PullBringsTheNewCommit) {
  // Each form of naming the branch, or not naming it, pulls a new commit.
  const std::vector<std::vector<std::string>> forms = {
      {"pull", work_text_},
      {"pull", "--branch", branch_, work_text_},
      {"pull", "--branch=" + branch_, work_text_},
      {"pull", "--", work_text_},
  };
  // The seed starts as "seed v1", so the first push writes v2 and the four forms go up to v5. The
  // text must differ each time: the forms share one work tree, and each must find exactly one new
  // commit, or the "1 commit came" line would not hold.
  int version = 2;
  for (const auto& args : forms) {
    const std::string contents = "seed v" + std::to_string(version++) + "\n";
    push_from_seeder(contents);
    const CommandRun run = run_zem_sync(args);
    EXPECT_EQ(run.exit_status, 0) << describe(run);
    EXPECT_EQ(run.out, "1 commit came from origin/" + branch_ + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), contents) << args[1];
  }
  // Read through the library in the test's own process, from the same home that the command wrote
  // to. Four pulls that succeeded leave no failure counted.
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0U);
}

// A tag of the branch's name makes git's short form "heads/<branch>"; the
// command still pulls the branch itself.
TEST_F(ZemSyncRepoTest, PullFindsTheBranchBesideATagOfItsName) {
  // The tag marks the commit that is checked out now, before the push. A pull that took the name
  // for the tag would find nothing new and leave seed.txt at v1, and one that kept git's short
  // form would print "origin/heads/..." instead of the line expected below.
  git_ok(work_, {"tag", branch_});
  push_from_seeder("seed v2\n");
  const CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, "1 commit came from origin/" + branch_ + "\n");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");
}

// A person's path outside ASCII reaches the OS as it is (Windows: UTF-16, not
// the UTF-8 bytes widened one by one), in an existing work tree.
TEST_F(ZemSyncTest, PullsAWorkTreeWhosePathIsOutsideAscii) {
  // ZemSyncTest gives a temporary directory and a home but no repositories, so a test on it that
  // needs git asks for it first and then makes its own.
  if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
  // path_from_utf8 and not a plain fs::path from the bytes: on Windows that constructor reads a
  // narrow string in the process's code page and would make a directory of another name.
  const fs::path dir =
      temp_.path() / platform::path_from_utf8("wt-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC");
  fs::create_directories(dir);
  const zem::testing::SeededRepos repos = zem::testing::make_seeded_repos(dir);
  repos.push_from_seeder("seed.txt", "seed v2\n");
  const std::string work = platform::path_to_utf8_lossy(repos.work);
  // Checks the test's own argument before it is used. Had the conversion to UTF-8 replaced a
  // character, the command would be given a different path, and what follows would tell nothing
  // about paths outside ASCII.
  ASSERT_NE(work.find("wt-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << work;
  const CommandRun run = run_zem_sync({"pull", work});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, "1 commit came from origin/" + repos.branch + "\n");
  EXPECT_EQ(zem::testing::read_text_normalized(repos.work / "seed.txt"), "seed v2\n");
}

// The names of the two runs of a test over text and JSON output.
std::string text_or_json(const ::testing::TestParamInfo<bool>& param) {
  // These become the last part of the test's name, as in "PullSaysWhatHappened/Json". googletest
  // takes letters, digits and underscores there, and the names must differ between the parameters.
  return param.param ? "Json" : "Text";
}

// The situations a pull meets, each in repositories of its own, in text or
// as JSON: what the person reads, and the same facts for a script. (Text and
// JSON are two tests, each short enough under Wine.)
class ZemSyncPullSituationsTest : public ZemSyncTest, public ::testing::WithParamInterface<bool> {};

// For each case: fresh repositories, the case's setup, one pull, then two kinds of check. The
// repositories are asked first, through git itself, for the stash and the history; then the
// printed report is compared with the same expected facts, as lines or as JSON members. A report
// that agrees with the table but not with the work tree fails in the first part.
TEST_P(ZemSyncPullSituationsTest, PullSaysWhatHappened) {
  if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const bool json = GetParam();
  using zem::testing::SeededRepos;
  struct Case {
    const char* name;
    std::function<void(const SeededRepos&)> setup;
    // The text lines on standard output, given the work tree's shell word
    // and the stash entry's abbreviated id.
    std::function<std::vector<std::string>(const std::string& b, const std::string& wt,
                                           const std::string& stash)>
        lines;
    const char* outcome;
    // Commits that the fetch brought from origin's branch. In the replayed case origin gets one
    // commit and the work tree two, so the row reads 1, 2, 2: one fetched, two replayed, two
    // ahead.
    int fetched;
    int replayed;
    // Local commits on top of origin's branch once the pull has ended. It differs from the
    // replayed count when nothing was fetched: one local commit over an unchanged origin gives 0
    // replayed and 1 ahead. It also tells the history check below how far to step back from HEAD.
    int ahead;
    // True when the pull itself stashed uncommitted changes. Work saved while ending an
    // interrupted rebase does not count here, so no row sets both this and aborted, and the checks
    // below take them as alternatives.
    bool stashed;
    bool aborted;
  };
  const Case cases[] = {
      {"up to date", [](const SeededRepos&) {},
       [](const std::string& b, const std::string&, const std::string&) {
         return std::vector<std::string>{"already up to date with origin/" + b};
       },
       "up-to-date", 0, 0, 0, false, false},
      {"commits fetched",
       [](const SeededRepos& r) {
         r.push_from_seeder("seed.txt", "seed v2\n");
         r.push_from_seeder("other.txt", "other\n");
       },
       [](const std::string& b, const std::string&, const std::string&) {
         return std::vector<std::string>{"2 commits came from origin/" + b};
       },
       "updated", 2, 0, 0, false, false},
      {"local commits replayed",
       [](const SeededRepos& r) {
         r.push_from_seeder("seed.txt", "seed v2\n");
         zem::testing::commit_file(r.work, "local.txt", "mine\n", "local");
         zem::testing::commit_file(r.work, "local2.txt", "mine\n", "local 2");
       },
       [](const std::string& b, const std::string&, const std::string&) {
         return std::vector<std::string>{"1 commit came from origin/" + b +
                                         "; 2 local commits were replayed on top"};
       },
       "updated", 1, 2, 2, false, false},
      {"a file changed on both sides",
       [](const SeededRepos& r) {
         // Both sides rewrite the one line of seed.txt, and still the pull succeeds with
         // "updated". In a rebase the local commits are the ones being replayed, so keeping their
         // side of a conflict keeps the local line; the report must then name the file, since
         // origin's line is gone from the result.
         r.push_from_seeder("seed.txt", "origin's line\n");
         zem::testing::commit_file(r.work, "seed.txt", "local line\n", "local");
       },
       [](const std::string& b, const std::string&, const std::string&) {
         return std::vector<std::string>{
             "1 commit came from origin/" + b + "; 1 local commit was replayed on top",
             "changed both here and on origin/" + b +
                 ": seed.txt (where both changed the same lines, the local ones were kept)"};
       },
       "updated", 1, 1, 1, false, false},
      {"local commits ahead",
       [](const SeededRepos& r) { zem::testing::commit_file(r.work, "local.txt", "mine\n", "l"); },
       [](const std::string& b, const std::string&, const std::string&) {
         return std::vector<std::string>{"already up to date with origin/" + b +
                                         "; 1 local commit is ahead of it"};
       },
       "up-to-date", 0, 0, 1, false, false},
      {"stashed changes",
       [](const SeededRepos& r) {
         r.push_from_seeder("other.txt", "other\n");
         // One edit to a tracked file and one file git does not know, because a plain git stash
         // would leave the second behind. Both streams are temporaries that close at the end of
         // their statement, so the contents are on disk before the pull starts.
         std::ofstream(r.work / "seed.txt") << "edited, not committed\n";
         std::ofstream(r.work / "untracked.txt") << "new\n";
       },
       [](const std::string& b, const std::string& wt, const std::string& stash) {
         return std::vector<std::string>{"local changes are in the stash as stash@{0} (" + stash +
                                             "), not applied back; to get them back: git -C " + wt +
                                             " stash pop",
                                         "1 commit came from origin/" + b};
       },
       "updated", 1, 0, 0, true, false},
      {"aborted rebase",
       [](const SeededRepos& r) {
         // A rebase of the work tree's own, stopped on a conflict.
         zem::testing::change_seed_on_both_branches(r);
         // The rebase has to stop here. If it went through, no rebase would be in progress, and
         // the case would quietly become an ordinary pull with one local commit.
         EXPECT_NE(zem::testing::run_git(r.work, {"rebase", "side"}).exit_status, 0);
         r.push_from_seeder("other.txt", "other\n");
       },
       [](const std::string& b, const std::string& wt, const std::string& saved) {
         return std::vector<std::string>{
             "saved the work tree's changes as the stash entry " + saved +
                 " before ending the interrupted rebase",
             "aborted the rebase that was in progress first; git's reflog still has its commits "
             "(git -C " +
                 wt + " reflog)",
             "1 commit came from origin/" + b + "; 1 local commit was replayed on top"};
       },
       "updated", 1, 1, 1, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(std::string(c.name) + (json ? " (JSON)" : " (text)"));
      // A directory for each case ("case-0", "case-1" and so on) keeps one case's stash, open
      // rebase or remote out of the next. The zem home is not per case: the pulls of one test run
      // share its record.
      const fs::path dir = temp_.path() / ("case-" + std::to_string(n++));
      fs::create_directories(dir);
      const SeededRepos repos = zem::testing::make_seeded_repos(dir);
      c.setup(repos);
      const std::string wt = platform::path_to_utf8_lossy(repos.work);
      std::vector<std::string> args = {"pull", wt};
      // Inserted right behind the command, giving pull --json WORK_TREE; the failure test below
      // puts its options in the same place.
      if (json) args.insert(args.begin() + 1, "--json");
      const CommandRun run = run_zem_sync(args);
      EXPECT_EQ(run.exit_status, 0) << describe(run);
      EXPECT_EQ(run.err, "");
      std::string stash_commit;
      // Three outcomes for the stash: one entry of the pull's own, one entry made while ending a
      // rebase, or none. The full id is kept for the JSON check, where the entry is named by the
      // whole commit id.
      if (c.stashed) {
        stash_commit = git_stdout(repos.work, {"rev-parse", "refs/stash"});
        // A second entry would put a line break between the two, so finding none means a single
        // one. It holds both the edited and the untracked file.
        EXPECT_EQ(git_stdout(repos.work, {"stash", "list"}).find('\n'), std::string::npos)
            << "one entry";
        EXPECT_FALSE(fs::exists(repos.work / "untracked.txt")) << "stashed, not applied back";
      } else if (c.aborted) {
        // The recovery saved the conflicted file before the abort.
        EXPECT_EQ(git_stdout(repos.work, {"stash", "list", "--format=%gs"}),
                  "zem-sync: work saved before ending the interrupted rebase of " + repos.branch +
                      " onto " + git_stdout(repos.work, {"rev-parse", "--short=12", "side"}));
      } else {
        // With -q --verify, git rev-parse ends with status 1 and prints nothing when the ref does
        // not exist. Asking for exactly 1 keeps another git error, which ends with a different
        // status, from passing as "no stash".
        EXPECT_EQ(zem::testing::run_git(repos.work, {"rev-parse", "-q", "--verify", "refs/stash"})
                      .exit_status,
                  1);
      }
      // Stepping back over the local commits must land on the fetched tip: HEAD~2 after two
      // replayed commits, HEAD~0, which is HEAD itself, when there are none. This holds only if
      // the local commits sit directly on origin's branch, so a lost commit or one too many fails
      // here whatever the report says.
      EXPECT_EQ(git_stdout(repos.work, {"rev-parse", "HEAD~" + std::to_string(c.ahead)}),
                git_stdout(repos.work, {"rev-parse", "refs/remotes/origin/" + repos.branch}));
      if (!json) {
        // The stash entry the report names: the pull's own, or the work saved
        // before the rebase was ended (found from the path, not from the
        // shell word of it that the report shows).
        const std::string short_id =
            c.stashed   ? git_stdout(repos.work, {"rev-parse", "--short", stash_commit})
            : c.aborted ? saved_work_commit(repos.work)
                        : "";
        // The whole list of lines is compared, so their order counts and an extra line fails. The
        // stash line comes before the line about commits, and the lines about an ended rebase come
        // before both counts.
        EXPECT_EQ(lines_of(run.out), c.lines(repos.branch, sync::shell_word(wt), short_id));
        continue;
      }
      const Json printed = expect_pull_json(run.out);
      EXPECT_EQ(printed.at("outcome"), c.outcome);
      EXPECT_EQ(printed.at("branch"), repos.branch);
      EXPECT_EQ(printed.at("work_tree"), wt);
      EXPECT_EQ(printed.at("commits_fetched"), c.fetched);
      EXPECT_EQ(printed.at("commits_replayed"), c.replayed);
      EXPECT_EQ(printed.at("local_commits_ahead"), c.ahead);
      EXPECT_EQ(printed.at("aborted_rebase"), c.aborted);
      // Each rebase these cases leave behind can be aborted, so found and aborted go together
      // here. They are separate members because a rebase can be found and left alone.
      EXPECT_EQ(printed.at("rebase_found"), c.aborted);
      // The case is picked by its name, wrapped in std::string so that the text is compared and
      // not the pointers. Renaming that row means changing this line too, or the check expects an
      // empty list for it.
      EXPECT_EQ(printed.at("both_sides_changed"),
                std::string(c.name) == "a file changed on both sides" ? Json::array({"seed.txt"})
                                                                      : Json::array());
      EXPECT_EQ(printed.at("recorded"), true);
      EXPECT_TRUE(printed.at("record_error").is_null());
      EXPECT_TRUE(printed.at("error").is_null());
      if (c.stashed) {
        // The parentheses around the expected value are needed: the macro would otherwise split
        // its arguments at the commas, which braces do not protect. The two inner pairs each begin
        // with a string, so nlohmann builds an object from them and not an array.
        EXPECT_EQ(printed.at("stash_entry"),
                  (Json{{"name", "stash@{0}"}, {"commit", stash_commit}}));
      } else {
        // Null for the aborted rebase as well, although that case does leave an entry in the
        // stash. This member names only the entry the pull made of uncommitted changes on its own
        // account.
        EXPECT_TRUE(printed.at("stash_entry").is_null());
      }
    }
  }
}

// Bool() gives false and then true, which the test reads as text and JSON. The cases of a TEST_P
// run only through an instantiation like this one.
INSTANTIATE_TEST_SUITE_P(TextAndJson, ZemSyncPullSituationsTest, ::testing::Bool(), text_or_json);

// Each common failure: the step that failed, git's own lines as lines of
// their own (no "; ", no "nonzero:"), one hint; the same as JSON.
class ZemSyncPullFailuresTest : public ZemSyncTest, public ::testing::WithParamInterface<bool> {};

// Each case breaks one thing, pulls once and expects status 1. As text, the error is a heading,
// git's lines indented by two spaces, and a hint as the last line, with nothing on standard
// output. As JSON the same facts come on standard output, and standard error stays empty.
TEST_P(ZemSyncPullFailuresTest, PullFailuresTellTheStepGitsLinesAndAHint) {
  if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const bool json = GetParam();
  using zem::testing::SeededRepos;
  struct Case {
    const char* name;
    std::function<void(const SeededRepos&)> setup;
    std::string branch;  // empty: the work tree's own
    // "fetch" or "rebase". Compared as it is with the JSON member, and used to choose the words of
    // the text's first line, "the fetch from origin" or "the rebase".
    const char* step;
    // The expected "class", which is finer than "kind": git ending with a nonzero status is the
    // kind of all these cases, and the class tells which hint belongs to it.
    const char* failure;
    // A line of git's that must be among the indented ones.
    std::string git_line;
    // The hint's beginning, given the work tree's shell word.
    std::function<std::string(const std::string& wt, const SeededRepos&)> hint;
    std::vector<std::string> conflicted_files;
    // Whether the pull's outcome goes into the stored record. In this table it follows the step:
    // the failed fetches are not recorded and the failed rebases are.
    bool recorded;
  };
  const Case cases[] = {
      {"missing branch",
       [](const SeededRepos&) {},
       "no-such-branch",
       "fetch",
       "missing-branch",
       "  fatal: couldn't find remote ref refs/heads/no-such-branch",
       [](const std::string&, const SeededRepos&) {
         return std::string(
             "origin has no branch no-such-branch: name the one to pull with "
             "--branch");
       },
       {},
       false},
      {"unreachable remote",
       [](const SeededRepos& r) {
         // Points origin at a path beside the real remote where nothing exists. git's message
         // quotes that path, which changes from run to run, so the row looks only for the end of
         // the sentence.
         git_ok(r.work, {"remote", "set-url", "origin",
                         platform::path_to_utf8_lossy(r.remote.parent_path() / "gone.git")});
       },
       "",
       "fetch",
       "unreachable",
       "does not appear to be a git repository",
       [](const std::string&, const SeededRepos&) {
         return std::string("origin could not be reached, or has no repository there");
       },
       {},
       false},
      {"conflict",
       [](const SeededRepos& r) { r.make_unresolvable_conflict(); },
       "",
       "rebase",
       "conflict",
       "  error: could not apply",
       [](const std::string& wt, const SeededRepos&) {
         // Every pull meets it again: "-X theirs" cannot settle it.
         return "the rebase stopped on a conflict in seed.txt that the pull cannot settle, and "
                "every pull stops there until it is resolved: resolve it and run git -C " +
                wt + " rebase --continue";
       },
       {"seed.txt"},
       true},
      {"no origin remote",
       [](const SeededRepos& r) {
         // With no remote of that name git takes "origin" for a path and complains in the same
         // words as in the unreachable case. The class and the hint must still tell the two apart:
         // here a remote has to be added, there the existing one could not be reached.
         git_ok(r.work, {"remote", "remove", "origin"});
       },
       "",
       "fetch",
       "no-origin-remote",
       "  fatal: 'origin' does not appear to be a git repository",
       [](const std::string& wt, const SeededRepos&) {
         return wt + " has no remote named origin: add the one to pull from with git -C " + wt +
                " remote add origin URL";
       },
       {},
       false},
      {"merge stopped on a conflict",
       [](const SeededRepos& r) {
         zem::testing::change_seed_on_both_branches(r);
         // The merge has to stop, or there would be nothing left for the pull to trip over.
         // Nothing is pushed in this case: the fetch succeeds without new commits, and it is the
         // rebase that refuses.
         EXPECT_NE(zem::testing::run_git(r.work, {"merge", "-q", "side"}).exit_status, 0);
       },
       "",
       "rebase",
       "left-by-another-tool",
       "  error: cannot rebase: You have unstaged changes.",
       [](const std::string& wt, const SeededRepos&) {
         return "a merge stopped on a conflict in " + wt +
                ": resolve and commit it, or abort it with git -C " + wt +
                " merge --abort; pulls stop here until then";
       },
       {},
       true},
      {"lock left by another tool",
       [](const SeededRepos& r) {
         r.push_from_seeder("seed.txt", "seed v2\n");
         // An empty file is enough. git creates index.lock only if it is not there yet, so its
         // mere existence refuses a command that wants to write the index. The fetch gets past it,
         // which is why the expected step is the rebase.
         std::ofstream(r.work / ".git" / "index.lock") << "";
       },
       "",
       "rebase",
       "left-by-another-tool",
       "index.lock': File exists.",
       [](const std::string& wt, const SeededRepos&) {
         // Then its age and the lock file's path, as git names it.
         return "another git command is running in " + wt +
                ", or one ended without removing its lock file (made ";
       },
       {},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    {
      SCOPED_TRACE(std::string(c.name) + (json ? " (JSON)" : " (text)"));
      const fs::path dir = temp_.path() / ("case-" + std::to_string(n++));
      fs::create_directories(dir);
      const SeededRepos repos = zem::testing::make_seeded_repos(dir);
      c.setup(repos);
      const std::string wt = platform::path_to_utf8_lossy(repos.work);
      // The branch the report must name: the one asked for with --branch, or the work tree's own
      // where the row leaves it empty.
      const std::string branch = c.branch.empty() ? repos.branch : c.branch;
      std::vector<std::string> args = {"pull"};
      if (json) args.emplace_back("--json");
      if (!c.branch.empty()) args.insert(args.end(), {"--branch", c.branch});
      args.push_back(wt);
      const CommandRun run = run_zem_sync(args);
      EXPECT_EQ(run.exit_status, 1) << describe(run);
      const std::string hint = c.hint(sync::shell_word(wt), repos);
      if (!json) {
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = lines_of(run.err);
        // Heading, at least one line of git's, hint. front(), back() and the loop between them
        // rely on this, so it is an assertion that ends the test and not an expectation.
        ASSERT_GE(lines.size(), 3U) << run.err;
        const std::string what =
            std::string(c.step) == "fetch" ? "the fetch from origin" : "the rebase";
        EXPECT_EQ(lines.front(),
                  "zem-sync: could not pull origin/" + branch + ": " + what + " failed");
        // rfind with position 0 can match only at the very beginning, so 0 means "starts with".
        // Only the beginning is compared because some hints go on with text that differs from run
        // to run, such as the age of a lock file.
        EXPECT_EQ(lines.back().rfind("hint: " + hint, 0), 0U) << lines.back();
        if (std::string(c.name) == "lock left by another tool") {
          const std::string remove = ": once none runs there, remove ";
          // Everything behind the marker is the path: from "...: once none runs there, remove
          // /w/.git/index.lock" this takes "/w/.git/index.lock".
          const std::string lock = lines.back().substr(lines.back().find(remove) + remove.size());
          // The hint may show the path in double quotes, which are cut off before the file is
          // looked up. That it still exists matters too: the pull names another command's lock and
          // does not remove it.
          EXPECT_TRUE(fs::exists(platform::path_from_utf8(
              lock.front() == '"' ? lock.substr(1, lock.size() - 2) : lock)))
              << lock;
          EXPECT_NE(lock.find("index.lock"), std::string::npos) << lock;
        }
        bool found = false;
        // From the second line to the last but one: the heading and the hint are left out. All of
        // these must be indented, so no text of the command's own may slip in between, and one of
        // them must hold the expected line.
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
          EXPECT_EQ(lines[i].rfind("  ", 0), 0U) << lines[i];
          found = found || lines[i].find(c.git_line) != std::string::npos;
        }
        EXPECT_TRUE(found) << run.err;
        EXPECT_EQ(run.err.find("nonzero"), std::string::npos) << run.err;
        // git's progress lines, which it overwrites on a terminal, are left out.
        EXPECT_EQ(run.err.find("Rebasing ("), std::string::npos) << run.err;
        // The first "; " anywhere must be the first one from the hint on, so git's lines were not
        // joined with it. A hint may contain one, as in "merge --abort; pulls stop here until
        // then". Where there is none at all, both searches give npos and still agree.
        EXPECT_EQ(run.err.find("; "), run.err.find("; ", run.err.find("hint: "))) << run.err;
        continue;
      }
      EXPECT_EQ(run.err, "");
      const Json printed = expect_pull_json(run.out);
      EXPECT_EQ(printed.at("outcome"), "failed");
      EXPECT_EQ(printed.at("branch"), branch);
      EXPECT_EQ(printed.at("recorded"), c.recorded);
      const Json& error = printed.at("error");
      EXPECT_EQ(error.at("kind"), "nonzero");
      EXPECT_EQ(error.at("step"), c.step);
      EXPECT_EQ(error.at("class"), c.failure);
      EXPECT_EQ(error.at("conflicted_files"), c.conflicted_files);
      EXPECT_EQ(error.at("hint").get<std::string>().rfind(hint, 0), 0U) << error.at("hint");
      // The two leading spaces belong to the text layout, and the JSON text has none: "  fatal:
      // ..." is looked up as "fatal: ...". An expected line without leading spaces is used whole.
      EXPECT_NE(error.at("text").get<std::string>().find(
                    c.git_line.substr(c.git_line.find_first_not_of(' '))),
                std::string::npos)
          << error.at("text");
      // Null because none of these failures came from running out of time.
      EXPECT_TRUE(error.at("time_limit_seconds").is_null());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TextAndJson, ZemSyncPullFailuresTest, ::testing::Bool(), text_or_json);

TEST_F(ZemSyncRepoTest, FailedPullThenStatusShowsTheCountAndTheReason) {
  // The conflict stays in place for the whole test. The first pull stops on it and leaves a rebase
  // open; the second ends that rebase, tries again and stops on the same conflict. So the count
  // goes from 1 to 2 while the recovered aborts go from 0 to 1.
  make_conflict();
  CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(
      run.err.rfind("zem-sync: could not pull origin/" + branch_ + ": the rebase failed\n", 0), 0U)
      << run.err;

  run = run_zem_sync({"status"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  const std::string settings_file = platform::path_to_utf8_lossy(home() / "settings.json");
  // A failed pull changes the count and the times but not this: the state stays unset.
  EXPECT_NE(run.out.find("state:             unset\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failures in a row: 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("reason:            nonzero: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("could not apply"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("recovered aborts:  0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("settings file:     " + settings_file + "\n"), std::string::npos)
      << run.out;
  // One minute of back-off, of which a moment has passed, in words and in
  // local time.
  EXPECT_TRUE(run.out.find("next attempt:      in 1 minute (") != std::string::npos ||
              run.out.find(" seconds (") != std::string::npos)
      << run.out;
  // A moment later, under load maybe a few seconds, just after midnight
  // maybe yesterday.
  EXPECT_TRUE(std::regex_search(
      run.out,
      std::regex(R"(\nlast failure:      (just now|\d+ seconds? ago) \((today|yesterday) at )"
                 R"(\d\d:\d\d:\d\d\)\n)")))
      << run.out;
  EXPECT_NE(run.out.find("back-off:          scheduled pulls wait 1 minute after 1 failure in a "
                         "row"),
            std::string::npos)
      << run.out;

  // The second failure aborts the rebase the first one left, and waits longer.
  run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  // What was done before the failure is still reported on standard output, though the pull itself
  // ends with status 1. The stash is read after the pull has ended, when the entry it made is the
  // newest one.
  EXPECT_EQ(run.out,
            "saved the work tree's changes as the stash entry " + saved_work_commit(work_) +
                " before ending the interrupted rebase\n"
                "aborted the rebase that was in progress first; git's reflog still has its "
                "commits (git -C " +
                sync::shell_word(work_text_) + " reflog)\n");
  run = run_zem_sync({"status"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_NE(run.out.find("failures in a row: 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("recovered aborts:  1\n"), std::string::npos) << run.out;
  // The wait grows with the failures in a row: one minute after the first, five after the second.
  EXPECT_NE(run.out.find("next attempt:      in 5 minutes ("), std::string::npos) << run.out;

  // --json is the record in its stored form, with the form's version.
  run = run_zem_sync({"status", "--json"});
  ASSERT_EQ(run.exit_status, 0) << describe(run);
  // ordered_json keeps the members as they stand in the text. Plain nlohmann::json sorts them by
  // name, and the check that "version" comes first would then look at whichever name sorts lowest.
  nlohmann::ordered_json printed = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(printed.begin().key(), "version");
  EXPECT_EQ(printed.at("version"), 1);
  // The version is added by the command and is not part of what encode_sync_settings gives, so it
  // goes before the two are compared.
  printed.erase("version");
  EXPECT_EQ(printed, settings_store::encode_sync_settings(settings_store::load_sync_settings()));
  EXPECT_EQ(printed.at("consecutive_failures"), 2);
  EXPECT_EQ(printed.at("last_failure_reason").get<std::string>().rfind("nonzero: ", 0), 0U);
}

// status WORK_TREE shows the work tree's last pull beside the record: never
// pulled, then a pull that succeeded, a fetch that failed (which the record
// does not count), a rebase that failed; in text and as JSON, where the
// record's members stay as they are and the new ones follow them.
TEST_F(ZemSyncRepoTest, StatusOfAWorkTreeTellsItsLastPull) {
  // "just now" or a few seconds ago (under load), today or, just after
  // midnight, yesterday.
  const std::string when = R"((just now|\d+ seconds? ago) \((today|yesterday) at \d\d:\d\d:\d\d\))";
  // One state of the record in both forms. Two runs of the command produce them, which is fine as
  // long as no pull happens in between.
  struct Shown {
    std::string text;
    nlohmann::ordered_json json;
  };
  // Runs status twice and checks what must hold at each stage of the test: status 0, nothing on
  // standard error, and the record's members unchanged beside the two added ones. The checks are
  // EXPECT and not ASSERT because ASSERT returns without a value, which a lambda returning Shown
  // does not allow.
  const auto status_of = [](const std::string& work_tree) {
    Shown shown;
    const CommandRun text = run_zem_sync({"status", work_tree});
    EXPECT_EQ(text.exit_status, 0) << describe(text);
    EXPECT_EQ(text.err, "");
    shown.text = text.out;
    const CommandRun json = run_zem_sync({"status", "--json", work_tree});
    EXPECT_EQ(json.exit_status, 0) << describe(json);
    EXPECT_EQ(json.err, "");
    shown.json = nlohmann::ordered_json::parse(json.out);
    // The record as it is stored, then the work tree and its last pull.
    nlohmann::ordered_json record = shown.json;
    EXPECT_EQ(record.begin().key(), "version");
    EXPECT_EQ(record.at("version"), 1);
    EXPECT_EQ(record.at("work_tree"), work_tree);
    record.erase("version");
    record.erase("work_tree");
    record.erase("last_pull");
    EXPECT_EQ(record, settings_store::encode_sync_settings(settings_store::load_sync_settings()));
    // Taken in the order printed. The added members must be the last two, so a script or person
    // reading the record finds it in its usual shape with the work tree's part behind it.
    std::vector<std::string> keys;
    for (const auto& [key, value] : shown.json.items()) keys.push_back(key);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"work_tree", "last_pull"}));
    return shown;
  };
  // The last line of the record's part, and so the place to cut: what follows it is about the work
  // tree.
  const std::string settings_line =
      "settings file:     " + platform::path_to_utf8_lossy(home() / "settings.json") + "\n";
  // The lines after the record's.
  const auto work_tree_lines = [&settings_line](const std::string& text) {
    const std::size_t at = text.find(settings_line);
    EXPECT_NE(at, std::string::npos) << text;
    // If the line is missing, the whole text is returned. Adding to npos would wrap around to a
    // small offset and cut the text at a meaningless place, which would hide what was printed.
    return at == std::string::npos ? text : text.substr(at + settings_line.size());
  };

  Shown shown = status_of(work_text_);
  EXPECT_EQ(work_tree_lines(shown.text), "work tree:         " + work_text_ +
                                             "\n"
                                             "last pull:         no pull recorded for this work "
                                             "tree\n");
  EXPECT_TRUE(shown.json.at("last_pull").is_null()) << shown.json.dump(2);

  push_from_seeder("seed v2\n");
  ASSERT_EQ(run_zem_sync({"pull", work_text_}).exit_status, 0);
  shown = status_of(work_text_);
  // regex_match has to cover the whole of the text, so a "why" line after a success would fail.
  // The path is escaped because it is meant literally; `when` goes in as it is because it is
  // itself an expression.
  EXPECT_TRUE(std::regex_match(
      work_tree_lines(shown.text),
      std::regex("work tree:         " + regex_escape(work_text_) + "\nlast pull:         " + when +
                 "\noutcome:           succeeded\n"
                 "last success:      " +
                 when + "\n")))
      << shown.text;
  // Kept for the rest of the test: its end time is what the two failed pulls below must still show
  // as the last success.
  const Json succeeded = shown.json.at("last_pull");
  EXPECT_EQ(succeeded.at("outcome"), "succeeded") << succeeded.dump(2);
  EXPECT_TRUE(succeeded.at("step").is_null());
  EXPECT_TRUE(succeeded.at("reason").is_null());
  EXPECT_TRUE(settings_store::parse_timestamp(succeeded.at("ended").get<std::string>()));
  // For a pull that succeeded the two are the same moment. They part at the next failure, when the
  // last success stays where it is.
  EXPECT_EQ(succeeded.at("last_success"), succeeded.at("ended"));

  // A linked work tree of the same repository has a last pull of its own.
  const fs::path linked = temp_.path() / "linked";
  // Made after the first pull was recorded. Both work trees share one repository, so an entry kept
  // for the repository instead of the work tree would show that pull here.
  git_ok(work_, {"worktree", "add", "-q", "-b", "linked", platform::path_to_utf8_lossy(linked)});
  const std::string linked_text = platform::path_to_utf8_lossy(linked);
  EXPECT_EQ(work_tree_lines(status_of(linked_text).text),
            "work tree:         " + linked_text +
                "\nlast pull:         no pull recorded for this work tree\n");

  // The fetch fails: the record counts nothing, the last pull says so.
  git_ok(work_, {"remote", "set-url", "origin",
                 platform::path_to_utf8_lossy(remote_.parent_path() / "gone.git")});
  ASSERT_EQ(run_zem_sync({"pull", work_text_}).exit_status, 1);
  shown = status_of(work_text_);
  // The count and the last failure both stay as if nothing had happened, although this pull ended
  // with status 1. The failed fetch appears only in the work tree's own part.
  EXPECT_NE(shown.text.find("failures in a row: 0\nlast failure:      none\n"), std::string::npos)
      << shown.text;
  const std::string after_fetch = work_tree_lines(shown.text);
  EXPECT_TRUE(std::regex_search(
      after_fetch,
      std::regex("\noutcome:           failed: the fetch from origin failed \\(the record above "
                 "does not count a failed fetch\\)\nwhy:               nonzero: fatal: .*does "
                 "not appear to be a git repository\n")))
      << after_fetch;
  EXPECT_TRUE(std::regex_search(after_fetch, std::regex("\nlast success:      " + when + "\n$")))
      << after_fetch;
  const Json fetch = shown.json.at("last_pull");
  EXPECT_EQ(fetch.at("outcome"), "failed") << fetch.dump(2);
  EXPECT_EQ(fetch.at("step"), "fetch");
  EXPECT_EQ(fetch.at("reason").get<std::string>().rfind("nonzero: ", 0), 0U);
  // Carried over from the pull before: a failure replaces the outcome, the step and the reason,
  // but not the time of the last success.
  EXPECT_EQ(fetch.at("last_success"), succeeded.at("ended"));

  // The rebase fails on a conflict: counted by the record, and the last pull
  // names the step.
  git_ok(work_, {"remote", "set-url", "origin", platform::path_to_utf8_lossy(remote_)});
  make_conflict();
  ASSERT_EQ(run_zem_sync({"pull", work_text_}).exit_status, 1);
  shown = status_of(work_text_);
  // One and not two: the failed fetch before it was never counted, so this rebase is the first
  // failure in the row.
  EXPECT_NE(shown.text.find("failures in a row: 1\n"), std::string::npos) << shown.text;
  const std::string after_rebase = work_tree_lines(shown.text);
  EXPECT_NE(after_rebase.find("\noutcome:           failed: the rebase failed\nwhy:               "
                              "nonzero: "),
            std::string::npos)
      << after_rebase;
  EXPECT_NE(after_rebase.find("could not apply"), std::string::npos) << after_rebase;
  const Json rebase = shown.json.at("last_pull");
  EXPECT_EQ(rebase.at("outcome"), "failed") << rebase.dump(2);
  EXPECT_EQ(rebase.at("step"), "rebase");
  EXPECT_NE(rebase.at("reason").get<std::string>().find("could not apply"), std::string::npos);
  EXPECT_EQ(rebase.at("last_success"), succeeded.at("ended"));
  // The linked work tree's entry is untouched by all of it.
  EXPECT_TRUE(status_of(linked_text).json.at("last_pull").is_null());
}

// settings.json cannot be replaced (a directory stands in its place): the
// pull runs, and the command says that its outcome was not recorded.
TEST_F(ZemSyncRepoTest, AnOutcomeThatCannotBeRecordedIsSaid) {
  // A directory cannot be replaced by a file whatever the user's rights, so saving fails even for
  // root, which a read-only file or directory would not ensure.
  fs::create_directories(home() / "settings.json");
  const std::string settings_file = platform::path_to_utf8_lossy(home() / "settings.json");
  push_from_seeder("seed v2\n");
  CommandRun run = run_zem_sync({"pull", work_text_});
  // A status of its own, for a pull that went through but whose outcome could not be stored. It is
  // neither 0 nor the 1 of a failed pull, so a script can tell that the work tree is up to date
  // and the record is not.
  EXPECT_EQ(run.exit_status, 4) << describe(run);
  EXPECT_EQ(run.out, "1 commit came from origin/" + branch_ + "\n");
  EXPECT_EQ(
      run.err.rfind("zem-sync: the outcome could not be recorded in " + settings_file + ": ", 0),
      0U)
      << run.err;
  EXPECT_EQ(line_count(run.err), 1U) << run.err;
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");

  push_from_seeder("seed v3\n");
  run = run_zem_sync({"pull", "--json", work_text_});
  EXPECT_EQ(run.exit_status, 4) << describe(run);
  // With --json the complaint moves from standard error into record_error, so that one JSON
  // document holds everything there is to know about the run.
  EXPECT_EQ(run.err, "");
  const Json printed = test_support::expect_pull_json(run.out);
  EXPECT_EQ(printed.at("outcome"), "updated");
  EXPECT_EQ(printed.at("recorded"), false);
  EXPECT_TRUE(printed.at("record_error").is_string());

  // A failed pull stays a failure, and says the same.
  make_conflict();
  run = run_zem_sync({"pull", work_text_});
  // The failure of the pull outranks the failure to record it: 1 and not 4.
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  // The leading line break makes sure this is not the first line: why the pull failed comes before
  // the note about the record.
  EXPECT_NE(run.err.find("\nzem-sync: the outcome could not be recorded in " + settings_file),
            std::string::npos)
      << run.err;
}

// ZEM_HOME names a regular file: no pull starts whose outcome could not be
// stored.
TEST_F(ZemSyncRepoTest, AHomeThatIsAFileRunsNothing) {
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  // The guard has to be a named variable: it keeps the changed home until the end of the test, so
  // both the pull and the two status runs below see it.
  zem::testing::HomeGuard file_home(file);
  push_from_seeder("seed v2\n");
  const CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 2) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zem-sync: the zem home " + quote_escaped(platform::path_to_utf8_lossy(file)) +
                         " is not a directory; nothing was run\n");
  // git writes FETCH_HEAD on a fetch but not on a clone, so its absence shows that no fetch ran in
  // this work tree. The commit pushed above gives a fetch something to bring, and seed.txt would
  // show it.
  EXPECT_FALSE(fs::exists(work_ / ".git" / "FETCH_HEAD"));
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v1\n");

  // status has no record to show there either.
  for (const bool json : {false, true}) {
    const CommandRun status = json ? run_zem_sync({"status", "--json"}) : run_zem_sync({"status"});
    EXPECT_EQ(status.exit_status, 2) << describe(status);
    EXPECT_EQ(status.out, "");
    // The same sentence for status, with or without --json. No JSON is printed in this case, so a
    // script must look at the exit status before it parses.
    EXPECT_EQ(status.err, run.err);
  }
}

TEST_F(ZemSyncRepoTest, DetachedHeadNeedsTheBranchNamed) {
  git_ok(work_, {"checkout", "-q", "--detach"});
  CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "zem-sync: the work tree is on a detached HEAD; name the branch with --branch\n");
  // Nothing was fetched.
  EXPECT_FALSE(fs::exists(work_ / ".git" / "FETCH_HEAD"));

  run = run_zem_sync({"pull", "--json", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  const Json printed = test_support::expect_pull_json(run.out);
  EXPECT_EQ(printed.at("outcome"), "failed");
  // Empty, since no branch was named and HEAD does not tell one. The step is null for the same
  // reason: the pull ended before its first step.
  EXPECT_EQ(printed.at("branch"), "");
  EXPECT_EQ(printed.at("error").at("kind"), "detached-head");
  EXPECT_TRUE(printed.at("error").at("step").is_null());
}

// A rebase directory with nothing to go back to: the pull clears nothing and
// says what to run.
TEST_F(ZemSyncRepoTest, RecoveryThatWillNotClearARebaseSaysWhy) {
  // git takes a rebase to be in progress when this directory exists. Left empty, it lacks the
  // files in which git keeps the branch and the commit to return to, so an abort would have
  // nothing to restore.
  fs::create_directories(work_ / ".git" / "rebase-merge");
  CommandRun run = run_zem_sync({"pull", "--branch", branch_, work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_NE(run.err.find("names neither its branch nor its starting commit"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("git rebase --quit"), std::string::npos) << run.err;
  // Both must be as before: the directory still there and nothing fetched. The pull stops ahead of
  // its fetch, which fits the step "abort-rebase" in the JSON below.
  EXPECT_TRUE(fs::is_directory(work_ / ".git" / "rebase-merge"));
  EXPECT_FALSE(fs::exists(work_ / ".git" / "FETCH_HEAD"));

  run = run_zem_sync({"pull", "--json", "--branch", branch_, work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  const Json printed = test_support::expect_pull_json(run.out);
  EXPECT_EQ(printed.at("outcome"), "failed");
  EXPECT_EQ(printed.at("error").at("kind"), "recovery-blocked");
  EXPECT_EQ(printed.at("error").at("step"), "abort-rebase");
}

TEST_F(ZemSyncRepoTest, DirectoryThatIsNoRepository) {
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  const std::string wt = platform::path_to_utf8_lossy(plain);
  // Without --branch the command asks for the branch first and fails there, before any fetch. The
  // status is 1, as for a failed pull, whereas status WORK_TREE on such a directory is a usage
  // error with status 2.
  CommandRun run = run_zem_sync({"pull", wt});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zem-sync: cannot tell the work tree's branch: " + sync::shell_word(wt) +
                         " is not a git work tree\nhint: pull the directory that holds its .git, "
                         "or clone origin there with git clone URL " +
                         sync::shell_word(wt) + "\n");
  // Named, the branch reaches git, which says the same.
  run = run_zem_sync({"pull", "--json", "--branch", "main", wt});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  const Json printed = test_support::expect_pull_json(run.out);
  EXPECT_EQ(printed.at("error").at("class"), "not-a-repository");
  EXPECT_EQ(printed.at("error").at("step"), "fetch");
  EXPECT_EQ(printed.at("error").at("recurs"), true);
  EXPECT_EQ(printed.at("error")
                .at("git_lines")
                .at(0)
                .get<std::string>()
                .rfind("fatal: not a git repository", 0),
            0U)
      << printed.dump(2);
}

TEST_F(ZemSyncTest, StatusOfAnEmptyHome) {
  const CommandRun run = run_zem_sync({"status"});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "state:             unset\n"
            "failures in a row: 0\n"
            "last failure:      none\n"
            "next attempt:      due now (no back-off)\n"
            "back-off:          none\n"
            "recovered aborts:  0\n"
            "settings file:     " +
                platform::path_to_utf8_lossy(home() / "settings.json") + "\n");
  const CommandRun json = run_zem_sync({"status", "--json"});
  EXPECT_EQ(json.exit_status, 0) << describe(json);
  // Built in the order the command must print: the version first, then the members as the library
  // stores them. ordered_json keeps that order, so the comparison below can be one of the exact
  // text, indentation and final line break included.
  nlohmann::ordered_json expected = {{"version", 1}};
  const nlohmann::ordered_json stored = settings_store::encode_sync_settings({});
  for (const auto& [name, value] : stored.items()) expected[name] = value;
  EXPECT_EQ(json.out, expected.dump(2) + "\n");
  // Showing the record writes no settings file.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

// Stored texts reach the terminal without C1 controls, in words and as
// JSON (which allows them raw; the command writes them as escapes).
TEST_F(ZemSyncTest, StatusShowsNoStoredControlCharacter) {
  settings_store::SyncSettings record;
  record.consecutive_failures = 1;
  // The literal is split behind \x9B because a hex escape takes in all hex digits that follow: the
  // "31" of the colour code would otherwise become part of it.
  record.last_failure_reason =
      "nonzero: red \x1b[31m, CSI \xC2\x9B"
      "31m, \xC3\xA9";
  // Saving returns an error that is false when all went well, hence ASSERT_FALSE. The record is
  // written by the library directly, since the command offers no way to store a text of choice.
  ASSERT_FALSE(settings_store::save_sync_settings(record));
  const CommandRun text = run_zem_sync({"status"});
  EXPECT_EQ(text.exit_status, 0) << describe(text);
  EXPECT_NE(
      text.out.find("reason:            nonzero: red \\u{1b}[31m, CSI \\u{9b}31m, \xC3\xA9\n"),
      std::string::npos)
      << text.out;
  const CommandRun json = run_zem_sync({"status", "--json"});
  EXPECT_EQ(json.exit_status, 0) << describe(json);
  for (const CommandRun* run : {&text, &json}) {
    EXPECT_EQ(run->out.find('\x1b'), std::string::npos) << run->out;
    // Looked for as the pair of bytes: 0x9B alone can be a legitimate part of another character in
    // UTF-8.
    EXPECT_EQ(run->out.find("\xC2\x9B"), std::string::npos) << run->out;
  }
  // Only the control character is escaped. The accented letter behind it stays as it is, so an
  // escape applied to everything outside ASCII would fail here.
  EXPECT_NE(json.out.find("CSI \\u009b31m, \xC3\xA9"), std::string::npos) << json.out;
  EXPECT_EQ(Json::parse(json.out).at("last_failure_reason"), *record.last_failure_reason);
}

TEST_F(ZemSyncTest, HelpAndVersion) {
  // The whole help, and each command's own.
  const struct {
    std::vector<std::string> args;
    // The beginning of the output. The rows for one command end in two line breaks, which asks for
    // an empty line right after the single usage line; the whole help is not held to that.
    const char* first_line;
    bool whole;
  } cases[] = {
      {{"--help"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n", true},
      {{"-h"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n", true},
      {{"help"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n", true},
      {{"help", "help"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n", true},
      {{"help", "pull"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n\n", false},
      {{"pull", "--help"}, "Usage: zem-sync pull [--branch NAME] [--json] WORK_TREE\n\n", false},
      {{"help", "status"}, "Usage: zem-sync status [--json] [WORK_TREE]\n\n", false},
      {{"status", "--json", "-h"}, "Usage: zem-sync status [--json] [WORK_TREE]\n\n", false},
  };
  for (const auto& c : cases) {
    const CommandRun run = run_zem_sync(c.args);
    EXPECT_EQ(run.exit_status, 0) << c.args.back() << describe(run);
    // Then told apart by the list of commands: `whole` is compared with whether the list was
    // found, so it must be there in the whole help and missing from a command's own.
    EXPECT_EQ(run.out.rfind(c.first_line, 0), 0U) << run.out;
    // Only the whole help lists every command.
    EXPECT_EQ(run.out.find("\nCommands:\n") != std::string::npos, c.whole) << run.out;
    EXPECT_NE(run.out.find("Exit status:"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  for (const char* option : {"--version", "-V"}) {
    const CommandRun run = run_zem_sync({option});
    EXPECT_EQ(run.exit_status, 0) << describe(run);
    // The two literals are joined at compile time, so ZEM_VERSION has to be a string literal and
    // not a number or a variable.
    EXPECT_EQ(run.out, "zem-sync " ZEM_VERSION "\n");
  }
  // Asking for help or the version does not even create the home directory.
  EXPECT_FALSE(fs::exists(home()));
}

TEST_F(ZemSyncTest, UsageErrorsRunAndWriteNothing) {
  const fs::path work = temp_.path() / "work";
  // A real clone where git is at hand, so that a fetch would leave its mark.
  const bool with_git = zem::testing::git_available();
  if (with_git) {
    // The remote is a bare repository without commits. That is enough here: the clone has a .git
    // in which a fetch would leave FETCH_HEAD, and no row needs anything to pull.
    const fs::path remote = temp_.path() / "remote.git";
    zem::testing::init_bare_repo(remote);
    zem::testing::clone_repo(remote, work);
  } else {
    fs::create_directories(work);
  }
  const std::string w = platform::path_to_utf8_lossy(work);
  // A directory, but no git work tree: status has no last pull to show.
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  const std::string p = platform::path_to_utf8_lossy(plain);
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  const std::string missing = platform::path_to_utf8_lossy(temp_.path() / "missing");
  // Arguments arrive as Unicode text, not in a code page (Windows).
  const std::string missing_unicode = missing + "-d\u00e9-\u4e2d";
  // U+009B, a one-character CSI, reaches the terminal only escaped.
  const std::string missing_csi = missing +
                                  "\xC2\x9B"
                                  "31m";

  const struct {
    std::vector<std::string> args;
    // The text without the "zem-sync: " before it and the pointer to --help after it, which the
    // loop adds. Some rows have two faults and fix which is told: "pull --branch=" names the bad
    // branch and not the missing WORK_TREE, and "status --branch x" the unknown option and not
    // that x does not exist.
    std::string message;
  } cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"pul", w}, "unknown command \"pul\"; did you mean \"pull\"?"},
      {{"stauts"}, "unknown command \"stauts\"; did you mean \"status\"?"},
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--verison"}, "unknown option \"--verison\"; did you mean \"--version\"?"},
      {{"-v"}, "unknown option \"-v\"; did you mean \"-V\"?"},
      {{"--version", "pull"}, "--version takes no arguments"},
      {{"-V", "pull"}, "-V takes no arguments"},
      {{"help", "pul"}, "unknown command \"pul\"; did you mean \"pull\"?"},
      {{"help", "pull", "status"}, "help takes at most one COMMAND"},
      {{"pull"}, "pull needs a WORK_TREE"},
      {{"pull", ""}, "the WORK_TREE is empty"},
      {{"pull", w, "extra"}, "unexpected argument \"extra\" (pull takes one WORK_TREE)"},
      {{"pull", "--force", w}, "unknown option \"--force\" for pull"},
      {{"pull", "--brnach", "main", w},
       "unknown option \"--brnach\" for pull; did you mean \"--branch\"?"},
      {{"pull", "--brnach=main", w},
       "unknown option \"--brnach=main\" for pull; did you mean \"--branch\"?"},
      {{"pull", "--jsno", w}, "unknown option \"--jsno\" for pull; did you mean \"--json\"?"},
      {{"pull", w, "--branch"}, "--branch needs a branch NAME"},
      {{"pull", "--branch", "a", "--branch=b", w}, "--branch given twice"},
      {{"pull", "--branch", "-x", w}, "\"-x\" is not a valid branch name"},
      {{"pull", "--branch=a..b", w}, "\"a..b\" is not a valid branch name"},
      {{"pull", "--branch="}, "\"\" is not a valid branch name"},
      {{"pull", missing}, "work tree " + quote_escaped(missing) + " does not exist"},
      {{"pull", missing_unicode},
       "work tree " + quote_escaped(missing_unicode) + " does not exist"},
      {{"pull", missing_csi}, "work tree " + quote_escaped(missing_csi) + " does not exist"},
      {{"pull", platform::path_to_utf8_lossy(file)},
       "work tree " + quote_escaped(platform::path_to_utf8_lossy(file)) + " is not a directory"},
      {{"status", w, "extra"},
       "unexpected argument \"extra\" (status takes at most one WORK_TREE)"},
      {{"status", ""}, "the WORK_TREE is empty"},
      {{"status", "--json", missing}, "work tree " + quote_escaped(missing) + " does not exist"},
      {{"status", platform::path_to_utf8_lossy(file)},
       "work tree " + quote_escaped(platform::path_to_utf8_lossy(file)) + " is not a directory"},
      {{"status", p},
       "work tree " + quote_escaped(p) +
           " is not a git work tree: name the directory that holds its .git"},
      {{"status", "--json", "--", p},
       "work tree " + quote_escaped(p) +
           " is not a git work tree: name the directory that holds its .git"},
      {{"status", "--branch", "x"}, "unknown option \"--branch\" for status"},
      {{"status", "--jsn"}, "unknown option \"--jsn\" for status; did you mean \"--json\"?"},
  };
  for (const auto& c : cases) {
    const CommandRun run = run_zem_sync(c.args);
    // Status 2 for all of them, with exactly one line on standard error. The comparison is of the
    // whole text, so a second message or a missing suggestion fails.
    EXPECT_EQ(run.exit_status, 2) << c.message << "\n" << describe(run);
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, "zem-sync: " + c.message + " (see zem-sync --help)\n");
    EXPECT_EQ(run.err.find("\xC2\x9B"), std::string::npos);
  }
  // The loop builds its expected text with quote_escaped, the function whose effect is in
  // question. Here the escaped form is spelled out, so the check does not depend on that function.
  const CommandRun csi = run_zem_sync({"pull", missing_csi});
  EXPECT_NE(csi.err.find("\\u{9b}31m\" does not exist"), std::string::npos) << csi.err;
  // No git ran in the work tree, and the store was never reached.
  if (with_git) {
    EXPECT_FALSE(fs::exists(work / ".git" / "FETCH_HEAD"));
  }
  // The arguments are judged before the home is created, so a mistyped command leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(home()));
}

// A fatal error of the library reaches the person as a sentence: what could
// not be done, where, and the system's reason.
TEST_F(ZemSyncTest, FatalErrorIsAPlainSentence) {
  const fs::path file = temp_.path() / "file";
  std::ofstream(file) << "x";
  // The home cannot be created below a regular file.
  zem::testing::HomeGuard below_file(file / "home");
  // An existing directory, so that the pull's arguments are valid and the error about the home is
  // the first one it can meet. It holds no repository, but the pull does not get far enough to
  // notice.
  const fs::path work = temp_.path();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"pull", platform::path_to_utf8_lossy(work)}}) {
    const CommandRun run = run_zem_sync(args);
    EXPECT_EQ(run.exit_status, 2) << describe(run);
    EXPECT_EQ(run.out, "");
    // Everything up to the system's reason, whose words depend on the platform and are therefore
    // not compared. The size check below asks for more than this text and a line break, so that
    // the reason cannot be empty.
    const std::string said = "zem-sync: the zem home " +
                             quote_escaped(platform::path_to_utf8_lossy(file / "home")) +
                             " could not be created: ";
    EXPECT_EQ(run.err.rfind(said, 0), 0U) << run.err;
    EXPECT_EQ(line_count(run.err), 1U) << run.err;
    // The system's reason in its words, not the library's debug form.
    EXPECT_GT(run.err.size(), said.size() + 1) << run.err;
    EXPECT_EQ(run.err.find("Failed to create"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Os {"), std::string::npos) << run.err;
  }
}

// A settings.json that a Windows tool saved as UTF-16 is not read; status
// says why its record is the default one, in both forms.
TEST_F(ZemSyncTest, StatusSaysASettingsFileInUtf16MustBeUtf8) {
  // The fixture does not create the home, so a test that puts a file there has to do it first.
  fs::create_directories(home());
  std::string utf16 = "\xFF\xFE";
  // For ASCII text, UTF-16 in little-endian order is each byte followed by a zero byte, behind the
  // mark FF FE: '{' becomes 7B 00. std::string holds zero bytes like any others, so the text is
  // not cut short at the first.
  for (const char c : std::string(R"({"sync": {"consecutive_failures": 3}})")) {
    utf16 += c;
    utf16 += '\0';
  }
  zem::testing::write_file(home() / "settings.json", utf16);
  const std::string file = platform::path_to_utf8_lossy(home() / "settings.json");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    const CommandRun run = json ? run_zem_sync({"status", "--json"}) : run_zem_sync({"status"});
    EXPECT_EQ(run.exit_status, 0) << describe(run);
    // The note goes to standard error, so with --json the standard output still holds nothing but
    // the record. The status stays 0: there is a record to show, if only the default one.
    EXPECT_EQ(run.err, "zem-sync: " + file +
                           " is UTF-16 text, which zem does not read; save it as UTF-8 (the "
                           "record below is the default one)\n");
    // The file says 3 and the record shows 0, which proves that nothing was taken from it.
    EXPECT_NE(run.out.find(json ? "\"consecutive_failures\": 0" : "failures in a row: 0\n"),
              std::string::npos)
        << run.out;
  }
  // The same file with a UTF-8 mark is read, and nothing is said.
  zem::testing::write_file(home() / "settings.json",
                           "\xEF\xBB\xBF{\"sync\": {\"consecutive_failures\": 3}}");
  // The counterpart: the same value from a file in UTF-8 is shown as 3, so the zero above came
  // from the encoding and not from the file's contents or place.
  const CommandRun run = run_zem_sync({"status"});
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("failures in a row: 3\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace zem::cli
