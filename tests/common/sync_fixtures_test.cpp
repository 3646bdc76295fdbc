/*
 * Runs the sync fixtures against real git in throw-away directories and, outside Windows, against
 * fake git scripts placed on PATH. Expected failures go through failure_of, which turns a thrown
 * FixtureFailure into text that can be compared. Tests that change PATH, HOME or ZEM_HOME take the
 * empty-key lock first and then create their guards, so the guards end before the lock is
 * released. Where a step needs the real git again, an inner block ends the PATH guard early.
 */
#include "common/sync_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// value() throws for a path without an exact UTF-8 form, so a test fails instead of comparing
// lossy text.
std::string utf8(const fs::path& path) { return platform::path_to_utf8(path).value(); }

// An unset variable and one that is not Unicode both give nullopt; a test that must tell them
// apart calls platform::get_env itself.
std::optional<std::string> env_text(std::string_view name) {
  platform::EnvValue value = platform::get_env(name);
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// Catches FixtureFailure alone; another exception type passes through to GoogleTest. The closing
// text matches no expected message, so an action that fails to throw shows up as a readable
// mismatch.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const FixtureFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

// The directory is a member, so it outlives the locks and guards that a test body declares and is
// removed after them.
class GitFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may assume a working git.
    if (!git_available()) GTEST_SKIP() << "git not on PATH";
  }
  TempDir temp_;
};

#ifndef _WIN32
// `dir` in front of the search path.
std::string path_with_first(const fs::path& dir) {
  std::string value = utf8(dir);
  // The old search path stays behind the new directory, so other programs are still found; with
  // PATH unset, the directory stands alone without a trailing colon.
  if (const auto old = env_text("PATH")) value += ":" + *old;
  return value;
}

// A "git" shell script in its own directory, for putting first on PATH.
// `body` runs with the real git's path in $REAL_GIT.
fs::path make_fake_git(const fs::path& parent, const std::string& body) {
  // The lookup must happen before the fake directory goes on PATH, or $REAL_GIT would name the
  // fake itself. value() below throws if PATH has no git.
  const std::optional<fs::path> real = platform::find_program_on_path("git");
  const fs::path bin = parent / "fake-bin";
  fs::create_directories(bin);
  // Single quotes keep the shell from interpreting the path. A quote inside it closes the string,
  // adds an escaped quote and reopens it: /a'b becomes '/a'\''b'.
  std::string quoted_real = "'";
  for (const char c : utf8(real.value()))
    quoted_real += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted_real += "'";
  const fs::path script = bin / "git";
  write_file(script, "#!/bin/sh\nREAL_GIT=" + quoted_real + "\n" + body);
  // The owner's execute bit is what lets the script be started as a program.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return bin;
}

// Rejects --initial-branch the way a git from before that option does.
constexpr std::string_view kRejectInitialBranch =
    "case \"$*\" in\n"
    "  *--initial-branch*) echo 'error: unknown option initial-branch' >&2; exit 129 ;;\n"
    "esac\n";
#endif

TEST_F(GitFixtureTest, BareRepoCloneAndCommitCarryMainAndTheTestIdentity) {
  // No identity anywhere but what the fixtures provide.
  const auto lock = lock_tests();
  const fs::path empty_home = temp_.path() / "empty-home";
  fs::create_directories(empty_home);
  // With GIT_CONFIG_GLOBAL removed below, git looks for its user configuration under HOME and
  // XDG_CONFIG_HOME, and both point at an empty directory.
  EnvGuard home("HOME", utf8(empty_home));
  EnvGuard xdg("XDG_CONFIG_HOME", utf8(empty_home));
  EnvGuard no_system("GIT_CONFIG_NOSYSTEM", "1");
  EnvGuard global("GIT_CONFIG_GLOBAL", std::nullopt);
  // Git prefers these four variables to user.name and user.email, even when those come from -c, so
  // leftover values would change the identity checked in the log below.
  EnvGuard author_name("GIT_AUTHOR_NAME", std::nullopt);
  EnvGuard author_email("GIT_AUTHOR_EMAIL", std::nullopt);
  EnvGuard committer_name("GIT_COMMITTER_NAME", std::nullopt);
  EnvGuard committer_email("GIT_COMMITTER_EMAIL", std::nullopt);
  EnvGuard email("EMAIL", std::nullopt);

  // The parent directories do not exist yet, which makes init_bare_repo create the whole chain.
  const fs::path remote = temp_.path() / "nested" / "dirs" / "remote.git";
  init_bare_repo(remote);
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
  // This needs a git that knows --initial-branch; the fallback run would leave the name to git's
  // default.
  EXPECT_EQ(git_stdout(remote, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  const fs::path clone = temp_.path() / "clone";
  clone_repo(remote, clone);
  EXPECT_EQ(current_branch(clone), "main") << "a clone of an empty repository is unborn";
  // --local reads the repository's own configuration alone, so an identity from elsewhere cannot
  // satisfy the check.
  EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.name"}), kTestUserName);
  EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.email"}), kTestUserEmail);
  EXPECT_EQ(git_stdout(clone, {"remote", "get-url", "origin"}), utf8(remote));

  // A clone, and a repository whose configuration holds no identity.
  const fs::path plain = temp_.path() / "plain";
  // Made without clone_repo, so commits here succeed only through the identity that commit_file
  // passes on the command line.
  git_ok(temp_.path(), {"init", "-q", utf8(plain)});
  for (const fs::path& work_tree : {clone, plain}) {
    SCOPED_TRACE(utf8(work_tree));
    // The space in the name shows that arguments reach git unsplit; the CR LF and the missing
    // final line feed show that the bytes are written untouched.
    const std::string first = commit_file(work_tree, "a file.txt", "line 1\r\nline 2", "first");
    EXPECT_EQ(read_file(work_tree / "a file.txt"), "line 1\r\nline 2");
    EXPECT_EQ(first, git_stdout(work_tree, {"rev-parse", "--short", "HEAD"}));

    // Shorter contents replace the file completely.
    const std::string second = commit_file(work_tree, "a file.txt", "v2", "second message");
    EXPECT_EQ(read_file(work_tree / "a file.txt"), "v2");
    EXPECT_NE(second, first);
    // The parent of the new commit is the first one, so the second call added a commit instead of
    // replacing it.
    EXPECT_EQ(git_stdout(work_tree, {"rev-parse", "--short", "HEAD~1"}), first);
    // Author and committer are printed separately because git determines each on its own.
    EXPECT_EQ(git_stdout(work_tree, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
              "zem-test <zem-test@example.invalid>|zem-test <zem-test@example.invalid>|"
              "second message");
    EXPECT_EQ(git_stdout(work_tree, {"status", "--porcelain"}), "");
  }
}

TEST_F(GitFixtureTest, FailuresNameTheRunAndCarryGitsStandardError) {
  const fs::path remote = temp_.path() / "remote.git";
  init_bare_repo(remote);
  // A quote and a backslash in the directory show its quoted form.
#ifdef _WIN32
  const fs::path work = temp_.path() / "work dir";
#else
  const fs::path work = temp_.path() / "work \"dir\"\\x";
#endif
  clone_repo(remote, work);
  commit_file(work, "seed.txt", "seed\n", "seed commit");

  const std::vector<std::string> push{"push", "origin", "no-such-branch"};
  // The same push runs twice: here through run_git to obtain git's error text, then through git_ok
  // to compare the message. It fails without changing anything, so both runs print the same.
  const std::string push_stderr = decode_utf8_lossy(run_git(work, push).stderr_bytes);
  ASSERT_THAT(push_stderr, HasSubstr("no-such-branch"));
  const std::string expected_push = "git [\"push\", \"origin\", \"no-such-branch\"] failed in " +
                                    quote_escaped(utf8(work)) + ": " + push_stderr;
  EXPECT_EQ(failure_of([&] { git_ok(work, push); }), expected_push);
#ifndef _WIN32
  // Checks the escaping against a literal, since expected_push was itself built with
  // quote_escaped: work "dir"\x must appear as work \"dir\"\\x before the closing quote.
  EXPECT_THAT(expected_push, HasSubstr("work \\\"dir\\\"\\\\x\": "));
#endif

  const std::vector<std::string> verify{"rev-parse", "--verify", "no-such-ref"};
  const std::string verify_stderr = decode_utf8_lossy(run_git(work, verify).stderr_bytes);
  EXPECT_EQ(failure_of([&] { (void)git_stdout(work, verify); }),
            "git [\"rev-parse\", \"--verify\", \"no-such-ref\"] failed in " +
                quote_escaped(utf8(work)) + ": " + verify_stderr);

  const std::string clone_failure =
      failure_of([&] { clone_repo(temp_.path() / "missing.git", temp_.path() / "c"); });
  // Only the prefix is the fixture's; "fatal: " already belongs to git's standard error.
  EXPECT_THAT(clone_failure, StartsWith("git clone failed: fatal: "));
  EXPECT_THAT(clone_failure, HasSubstr("missing.git"));

  // Nothing changed since the last commit: git refuses to commit.
  EXPECT_THAT(failure_of([&] { (void)commit_file(work, "seed.txt", "seed\n", "again"); }),
              StartsWith("git commit failed in " + quote_escaped(utf8(work)) + ": "));

  // A file that cannot be written (its directory is missing).
  EXPECT_THAT(failure_of([&] { (void)commit_file(work, "no-dir/f.txt", "x", "m"); }),
              StartsWith("failed to write "));
}

TEST_F(GitFixtureTest, GitStdoutTrimsBothEnds) {
  const fs::path repo = temp_.path() / "repo";
  git_ok(temp_.path(), {"init", "-q", utf8(repo)});
  // Passed as one argument, without a shell, and printed back with its
  // surrounding white space and a line feed.
  git_ok(repo, {"config", "zem.value", " \t padded  value \t "});
  // Only the ends are trimmed; the two spaces between the words stay.
  EXPECT_EQ(git_stdout(repo, {"config", "--get", "zem.value"}), "padded  value");
  // run_git returns the bytes unchanged, including the line feed that git adds after the value.
  const GitOutput raw = run_git(repo, {"config", "--get", "zem.value"});
  EXPECT_EQ(raw.exit_status, 0);
  EXPECT_EQ(raw.stdout_bytes, " \t padded  value \t \n");
  // A missing key makes git exit with 1, which run_git hands back as a result where git_stdout
  // would throw.
  EXPECT_EQ(run_git(repo, {"config", "--get", "zem.missing"}).exit_status, 1);
}

#ifndef _WIN32
TEST_F(GitFixtureTest, InitBareRepoFallsBackToTheDefaultBranch) {
  const auto lock = lock_tests();
  // The real git behind the fake one gets "trunk" as its default branch, so
  // the branch shows which of the two runs made the repository.
  const fs::path bin =
      make_fake_git(temp_.path(), std::string(kRejectInitialBranch) +
                                      "exec \"$REAL_GIT\" -c init.defaultBranch=trunk \"$@\"\n");
  const fs::path remote = temp_.path() / "remote.git";
  {
    // The guard covers init_bare_repo alone, so the checks after the block run the real git
    // directly.
    EnvGuard path("PATH", path_with_first(bin));
    init_bare_repo(remote);
  }
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_stdout(remote, {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

// Both runs exit with 1, but init_bare_repo drops the first run's output and reports the second's.
// The line feed at the end of the message comes from echo.
TEST_F(GitFixtureTest, InitBareRepoReportsOnlyTheSecondRunsError) {
  const auto lock = lock_tests();
  const fs::path bin = make_fake_git(temp_.path(),
                                     "case \"$*\" in\n"
                                     "  *--initial-branch*) echo 'first run' >&2 ;;\n"
                                     "  *) echo 'second run' >&2 ;;\n"
                                     "esac\n"
                                     "exit 1\n");
  EnvGuard path("PATH", path_with_first(bin));
  EXPECT_EQ(failure_of([&] { init_bare_repo(temp_.path() / "remote.git"); }),
            "git init --bare failed: second run\n");
}
#endif

TEST_F(GitFixtureTest, StartFailuresNameTheRun) {
  const auto lock = lock_tests();
  const fs::path empty = temp_.path() / "empty-bin";
  fs::create_directories(empty);
  {
    // PATH names just an empty directory. Since the fixtures look git up on every run, the change
    // takes effect at once.
    EnvGuard path("PATH", utf8(empty));
    EXPECT_FALSE(git_available());
    EXPECT_THAT(failure_of([&] { (void)run_git(temp_.path(), {"status"}); }),
                StartsWith("git spawn failed: "));
    // The failed start throws out of the first run, so the attempt without the flag is not made
    // and the message lacks "(no flag)".
    EXPECT_THAT(failure_of([&] { init_bare_repo(temp_.path() / "r.git"); }),
                StartsWith("git init --bare spawn failed: "));
    EXPECT_THAT(failure_of([&] { clone_repo(temp_.path() / "r.git", temp_.path() / "c"); }),
                StartsWith("git clone spawn failed: "));
  }
#ifndef _WIN32
  {
    // Gone after its first run, so the second run cannot start.
    const fs::path bin = make_fake_git(temp_.path(), "/bin/rm -f \"$0\"\nexit 1\n");
    // The old search path is left out on purpose: once the script has deleted itself, no other git
    // may be found. That is also why the script calls rm by its full path.
    EnvGuard path("PATH", utf8(bin));
    EXPECT_THAT(failure_of([&] { init_bare_repo(temp_.path() / "r2.git"); }),
                StartsWith("git init --bare (no flag) spawn failed: "));
  }
  {
    // The separate parent gives this script a fake-bin of its own. The previous guard has ended by
    // now, so make_fake_git can find the real git again.
    const fs::path bin = make_fake_git(temp_.path() / "failing", "exit 3\n");
    EnvGuard path("PATH", utf8(bin));
    EXPECT_FALSE(git_available()) << "a version query that fails is no git";
  }
#endif
}

TEST(ReadTextNormalized, TurnsCrLfIntoLfAndGivesEmptyTextForWhatCannotBeRead) {
  const TempDir temp;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    std::string expected;
  };
  // A CR is dropped only when an LF follows directly, in one pass: in "a\r\r\nb" the first CR is
  // followed by another CR and stays, the second goes, and the CR LF this leaves is not reduced
  // again. Invalid UTF-8 empties the whole text, not just the bad part; \xE2\x82 is a three-byte
  // sequence lacking its last byte.
  const Case cases[] = {
      {"missing file", std::nullopt, ""},
      {"empty file", std::string(), ""},
      {"two CR LF lines", "seed\r\nv2\r\n", "seed\nv2\n"},
      {"LF lines", "seed\nv2\n", "seed\nv2\n"},
      {"lone CR kept", "a\rb\r", "a\rb\r"},
      {"CR before CR LF", "a\r\r\nb", "a\r\nb"},
      {"non-ASCII text", "caf\xC3\xA9\r\n", "caf\xC3\xA9\n"},
      {"invalid UTF-8", "seed\xFF\r\n", ""},
      {"truncated sequence at the end", "seed\xE2\x82", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = temp.path() / (std::string(c.name) + ".txt");
    // The missing-file case writes nothing, unlike the empty-file case, yet both must read as
    // empty text.
    if (c.bytes) write_file(file, *c.bytes);
    EXPECT_EQ(read_text_normalized(file), c.expected);
  }
  EXPECT_EQ(read_text_normalized(temp.path()), "") << "a directory";
}

TEST(HomeGuard, PointsZemHomeAtTheDirectoryAndRestoresWhatWasThere) {
  const auto lock = lock_tests();
  const TempDir temp;
  const std::string dir_text = utf8(temp.path());
  // The cases below set and unset ZEM_HOME directly and leave it that way; this guard covers the
  // whole loop.
  EnvGuard outer("ZEM_HOME", std::nullopt);

  enum class Before { kText, kUnset, kNotUnicode };
  struct Case {
    const char* name;
    Before before;
    // When true, an exception leaves the guard's scope, so its destructor has to restore the
    // variable during unwinding.
    bool fail_inside;
  };
  const Case cases[] = {
      {"previous text", Before::kText, false},
      {"previous text, failure inside", Before::kText, true},
      {"unset", Before::kUnset, false},
      {"unset, failure inside", Before::kUnset, true},
      {"not Unicode", Before::kNotUnicode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.before) {
      case Before::kText:
        // set_env returns an error code, which converts to false on success.
        ASSERT_FALSE(platform::set_env("ZEM_HOME", "/previous/h\xC3\xB6me"));
        break;
      case Before::kUnset:
        ASSERT_FALSE(platform::unset_env("ZEM_HOME"));
        break;
      case Before::kNotUnicode:
        ASSERT_FALSE(set_env_not_unicode("ZEM_HOME", "a"));
        // Confirms that the value really reads back as not Unicode; otherwise this case would
        // quietly test something else.
        ASSERT_TRUE(std::holds_alternative<platform::EnvNotUnicode>(platform::get_env("ZEM_HOME")));
        break;
    }
    try {
      // Declared inside the try block, so the variable is already restored when the handler runs,
      // and the checks after it hold for both ways out.
      const HomeGuard guard(temp.path());
      EXPECT_EQ(env_text("ZEM_HOME"), dir_text);
      if (c.before == Before::kText) {
        EXPECT_EQ(guard.previous(), "/previous/h\xC3\xB6me");
      } else {
        // A value that is not Unicode counts as no previous value, just like an unset one.
        EXPECT_EQ(guard.previous(), std::nullopt);
      }
      if (c.fail_inside) throw FixtureFailure("scenario failed");
    } catch (const FixtureFailure& failure) {
      EXPECT_STREQ(failure.what(), "scenario failed");
    }
    const platform::EnvValue after = platform::get_env("ZEM_HOME");
    if (c.before == Before::kText) {
      EXPECT_EQ(env_text("ZEM_HOME"), "/previous/h\xC3\xB6me");
    } else {
      // The non-Unicode case ends unset too, because the guard removes such a value instead of
      // restoring it. env_text could not show this, as it gives nullopt for both.
      EXPECT_TRUE(std::holds_alternative<platform::EnvUnset>(after));
    }
  }
}

TEST(HomeGuard, ReportsAValueThatCannotBeSet) {
  const auto lock = lock_tests();
  EnvGuard outer("ZEM_HOME", "kept");
  // The environment cannot hold a NUL; the quoted form shows it escaped.
  const fs::path impossible(std::string("/tmp/a\"b\\c\0d", 12));
#ifdef _WIN32
  const std::error_code invalid = platform::os_error(87);  // ERROR_INVALID_PARAMETER
#else
  const std::error_code invalid = platform::os_error(EINVAL);
#endif
  const std::string expected =
      "failed to set environment variable `\"ZEM_HOME\"` to `\"/tmp/a\\\"b\\\\c\\u{0}d\"`: " +
      io_error_display_text(invalid);
  EXPECT_EQ(failure_of([&] { const HomeGuard guard(impossible); }), expected);
  // The constructor threw, so ~HomeGuard does not run; the old value survives because the failed
  // set left it alone.
  EXPECT_EQ(env_text("ZEM_HOME"), "kept");
}

TEST(LockTests, IsReentrantOnOneThreadAndExcludesOthers) {
  // Keys used by this test alone keep it clear of the empty key that the environment tests share.
  auto first = lock_tests("lock-test");
  auto again = lock_tests("lock-test");
  EXPECT_TRUE(first.owns_lock());
  EXPECT_TRUE(again.owns_lock());
  // Both locks refer to one mutex, now held twice by this thread, so it takes two unlocks to free
  // it.
  EXPECT_EQ(first.mutex(), again.mutex());

  // Another key is another lock.
  auto other =
      std::async(std::launch::async, [] { return lock_tests("lock-test-other").owns_lock(); });
  EXPECT_TRUE(other.get());

  // The lock is a temporary inside the task, so the thread that took it also releases it before
  // the result arrives.
  auto waiter = std::async(std::launch::async, [] { return lock_tests("lock-test").owns_lock(); });
  // A timeout means the other thread is still blocked; 200 ms gives it time to get through if the
  // lock did not exclude it.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  again.unlock();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "still held once";
  // The second unlock brings the count from one to zero. It must come before get(), which would
  // otherwise wait forever for a thread blocked on this lock.
  first.unlock();
  EXPECT_TRUE(waiter.get());
}

TEST(TempDir, IsNewAndEmptyAndGoesWithItsContents) {
  fs::path kept;
  {
    const TempDir a;
    const TempDir b;
    // Copied out because the path is checked after its owner has ended.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    // Windows gives the temporary directory with a trailing separator, which
    // equivalent() does not take; "x/" / "" then parent_path() drops it.
    EXPECT_TRUE(
        fs::equivalent(a.path().parent_path(), (fs::temp_directory_path() / "").parent_path()));
    ASSERT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));

    fs::create_directories(a.path() / "sub" / "deeper");
    write_file(a.path() / "sub" / "deeper" / "file", "x");
    write_file(a.path() / "sub" / "read-only", "y");
    // On Windows a read-only file can stop the first removal, which sends ~TempDir through
    // make_writable and a second try.
    fs::permissions(a.path() / "sub" / "read-only", fs::perms::owner_read);
#ifndef _WIN32
    // On POSIX it is the directory that matters: without write permission on "deeper", the file in
    // it cannot be deleted by an ordinary user until the owner's access is added back.
    fs::permissions(a.path() / "sub" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
#endif
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace zem::testing
