#include "common/sync_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/git_fixture_testing.h"
#include "common/os_testing.h"
#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(GitFixtureTest, BareRepoCloneAndCommitCarryMainAndTheTestIdentity) {
  // No identity anywhere but what the fixtures provide.
  const auto lock = lock_tests();
  const fs::path empty_home = temp_.path() / "empty-home";
  fs::create_directories(empty_home);
  EnvGuard home("HOME", utf8(empty_home));
  EnvGuard xdg("XDG_CONFIG_HOME", utf8(empty_home));
  EnvGuard no_system("GIT_CONFIG_NOSYSTEM", "1");
  EnvGuard global("GIT_CONFIG_GLOBAL", std::nullopt);
  EnvGuard author_name("GIT_AUTHOR_NAME", std::nullopt);
  EnvGuard author_email("GIT_AUTHOR_EMAIL", std::nullopt);
  EnvGuard committer_name("GIT_COMMITTER_NAME", std::nullopt);
  EnvGuard committer_email("GIT_COMMITTER_EMAIL", std::nullopt);
  EnvGuard email("EMAIL", std::nullopt);

  const fs::path remote = temp_.path() / "nested" / "dirs" / "remote.git";
  init_bare_repo(remote);
  EXPECT_EQ(git_stdout(remote, {"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_stdout(remote, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  const fs::path clone = temp_.path() / "clone";
  clone_repo(remote, clone);
  EXPECT_EQ(current_branch(clone), "main") << "a clone of an empty repository is unborn";
  EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.name"}), kTestUserName);
  EXPECT_EQ(git_stdout(clone, {"config", "--local", "user.email"}), kTestUserEmail);
  EXPECT_EQ(git_stdout(clone, {"remote", "get-url", "origin"}), utf8(remote));

  // A clone, and a repository whose configuration holds no identity.
  const fs::path plain = temp_.path() / "plain";
  git_ok(temp_.path(), {"init", "-q", utf8(plain)});
  for (const fs::path& work_tree : {clone, plain}) {
    SCOPED_TRACE(utf8(work_tree));
    const std::string first = commit_file(work_tree, "a file.txt", "line 1\r\nline 2", "first");
    EXPECT_EQ(read_file(work_tree / "a file.txt"), "line 1\r\nline 2");
    EXPECT_EQ(first, git_stdout(work_tree, {"rev-parse", "--short", "HEAD"}));

    // Shorter contents replace the file completely.
    const std::string second = commit_file(work_tree, "a file.txt", "v2", "second message");
    EXPECT_EQ(read_file(work_tree / "a file.txt"), "v2");
    EXPECT_NE(second, first);
    EXPECT_EQ(git_stdout(work_tree, {"rev-parse", "--short", "HEAD~1"}), first);
    EXPECT_EQ(git_stdout(work_tree, {"log", "-1", "--format=%an <%ae>|%cn <%ce>|%s"}),
              "zem-test <zem-test@example.invalid>|zem-test <zem-test@example.invalid>|"
              "second message");
    EXPECT_EQ(git_stdout(work_tree, {"status", "--porcelain"}), "");
  }
}

TEST_F(GitFixtureTest, FailuresNameTheRunAndCarryGitsStandardError) {
  const fs::path remote = temp_.path() / "remote.git";
  init_bare_repo(remote);
  // A quote and a backslash in the directory show its quoted form; a
  // Windows file name can hold neither.
  const fs::path work = temp_.path() / (on_windows() ? "work dir" : "work \"dir\"\\x");
  clone_repo(remote, work);
  commit_file(work, "seed.txt", "seed\n", "seed commit");

  const std::vector<std::string> push{"push", "origin", "no-such-branch"};
  const std::string push_stderr = decode_utf8_lossy(run_git(work, push).stderr_bytes);
  ASSERT_THAT(push_stderr, HasSubstr("no-such-branch"));
  const std::string expected_push = "git [\"push\", \"origin\", \"no-such-branch\"] failed in " +
                                    quote_escaped(utf8(work)) + ": " + push_stderr;
  EXPECT_EQ(failure_of([&] { git_ok(work, push); }), expected_push);
  if (!on_windows()) {
    EXPECT_THAT(expected_push, HasSubstr("work \\\"dir\\\"\\\\x\": "));
  }

  const std::vector<std::string> verify{"rev-parse", "--verify", "no-such-ref"};
  const std::string verify_stderr = decode_utf8_lossy(run_git(work, verify).stderr_bytes);
  EXPECT_EQ(failure_of([&] { (void)git_stdout(work, verify); }),
            "git [\"rev-parse\", \"--verify\", \"no-such-ref\"] failed in " +
                quote_escaped(utf8(work)) + ": " + verify_stderr);

  const std::string clone_failure =
      failure_of([&] { clone_repo(temp_.path() / "missing.git", temp_.path() / "c"); });
  const std::string clone_prefix = "git clone failed: ";
  ASSERT_THAT(clone_failure, StartsWith(clone_prefix));
  std::string clone_stderr = clone_failure.substr(clone_prefix.size());
  // On Windows the colon of the drive makes git take a missing path for a
  // URL too: it names the directory it clones into before it finds nothing
  // to clone.
  if (on_windows() && clone_stderr.starts_with("Cloning into ")) {
    clone_stderr.erase(0, clone_stderr.find('\n') + 1);
  }
  EXPECT_THAT(clone_stderr, StartsWith("fatal: "));
  EXPECT_THAT(clone_stderr, HasSubstr("missing.git"));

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
  EXPECT_EQ(git_stdout(repo, {"config", "--get", "zem.value"}), "padded  value");
  const GitOutput raw = run_git(repo, {"config", "--get", "zem.value"});
  EXPECT_EQ(raw.exit_status, 0);
  EXPECT_EQ(raw.stdout_bytes, " \t padded  value \t \n");
  EXPECT_EQ(run_git(repo, {"config", "--get", "zem.missing"}).exit_status, 1);
}

TEST_F(GitFixtureTest, StartFailuresNameTheRun) {
  const auto lock = lock_tests();
  const fs::path empty = temp_.path() / "empty-bin";
  fs::create_directories(empty);
  {
    EnvGuard path("PATH", utf8(empty));
    EXPECT_FALSE(git_available());
    EXPECT_THAT(failure_of([&] { (void)run_git(temp_.path(), {"status"}); }),
                StartsWith("git spawn failed: "));
    EXPECT_THAT(failure_of([&] { init_bare_repo(temp_.path() / "r.git"); }),
                StartsWith("git init --bare spawn failed: "));
    EXPECT_THAT(failure_of([&] { clone_repo(temp_.path() / "r.git", temp_.path() / "c"); }),
                StartsWith("git clone spawn failed: "));
  }
}

TEST(ReadTextNormalized, TurnsCrLfIntoLfAndGivesEmptyTextForWhatCannotBeRead) {
  const TempDir temp;
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    std::string expected;
  };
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
    if (c.bytes) write_file(file, *c.bytes);
    EXPECT_EQ(read_text_normalized(file), c.expected);
  }
  EXPECT_EQ(read_text_normalized(temp.path()), "") << "a directory";
}

TEST(HomeGuard, PointsZemHomeAtTheDirectoryAndRestoresWhatWasThere) {
  const auto lock = lock_tests();
  const TempDir temp;
  const std::string dir_text = utf8(temp.path());
  EnvGuard outer("ZEM_HOME", std::nullopt);

  enum class Before { kText, kUnset, kNotUnicode };
  struct Case {
    const char* name;
    Before before;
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
        ASSERT_FALSE(platform::set_env("ZEM_HOME", "/previous/h\xC3\xB6me"));
        break;
      case Before::kUnset:
        ASSERT_FALSE(platform::unset_env("ZEM_HOME"));
        break;
      case Before::kNotUnicode:
        ASSERT_FALSE(set_env_not_unicode("ZEM_HOME", "a"));
        ASSERT_TRUE(std::holds_alternative<platform::EnvNotUnicode>(platform::get_env("ZEM_HOME")));
        break;
    }
    try {
      const HomeGuard guard(temp.path());
      EXPECT_EQ(env_text("ZEM_HOME"), dir_text);
      if (c.before == Before::kText) {
        EXPECT_EQ(guard.previous(), "/previous/h\xC3\xB6me");
      } else {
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
      EXPECT_TRUE(std::holds_alternative<platform::EnvUnset>(after));
    }
  }
}

TEST(HomeGuard, ReportsAValueThatCannotBeSet) {
  const auto lock = lock_tests();
  EnvGuard outer("ZEM_HOME", "kept");
  // The environment cannot hold a NUL; the quoted form shows it escaped.
  const fs::path impossible(std::string("/tmp/a\"b\\c\0d", 12));
  const std::error_code invalid = invalid_argument_error();
  const std::string expected =
      "failed to set environment variable `\"ZEM_HOME\"` to `\"/tmp/a\\\"b\\\\c\\u{0}d\"`: " +
      io_error_display_text(invalid);
  EXPECT_EQ(failure_of([&] { const HomeGuard guard(impossible); }), expected);
  EXPECT_EQ(env_text("ZEM_HOME"), "kept");
}

TEST(LockTests, IsReentrantOnOneThreadAndExcludesOthers) {
  auto first = lock_tests("lock-test");
  auto again = lock_tests("lock-test");
  EXPECT_TRUE(first.owns_lock());
  EXPECT_TRUE(again.owns_lock());
  EXPECT_EQ(first.mutex(), again.mutex());

  // Another key is another lock.
  auto other =
      std::async(std::launch::async, [] { return lock_tests("lock-test-other").owns_lock(); });
  EXPECT_TRUE(other.get());

  auto waiter = std::async(std::launch::async, [] { return lock_tests("lock-test").owns_lock(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  again.unlock();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "still held once";
  first.unlock();
  EXPECT_TRUE(waiter.get());
}

TEST(TempDir, IsNewAndEmptyAndGoesWithItsContents) {
  fs::path kept;
  {
    const TempDir a;
    const TempDir b;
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
    fs::permissions(a.path() / "sub" / "read-only", fs::perms::owner_read);
    if (!on_windows()) {
      fs::permissions(a.path() / "sub" / "deeper", fs::perms::owner_read | fs::perms::owner_exec);
    }
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace zem::testing
