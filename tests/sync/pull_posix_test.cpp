// The sync engine against a stand-in git, a shell script that logs its
// arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/platform/platform.h"
#include "common/settings_store/sync_settings.h"
#include "common/sync/pull.h"
#include "common/sync/rebase_recovery.h"
#include "common/sync_fixtures.h"
#include "sync/sync_testing.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;
using settings_store::SyncSettings;
using test_support::SyncSettingsTest;
using test_support::write_fake_git;
using zem::testing::EnvGuard;
using zem::testing::read_file;
using zem::testing::write_file;

TEST_F(SyncSettingsTest, RebaseMarkersRunTheAbortAndCountIt) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));

  const fs::path clean = temp_.path() / "clean";
  fs::create_directories(clean / ".git");
  abort_interrupted_rebase(clean);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));

  struct Case {
    const char* marker;
    bool directory;
  };
  const Case cases[] = {
      {"rebase-merge", true},
      {"rebase-apply", true},
      {"rebase-merge", false},
      {"rebase-apply", false},
  };
  std::uint32_t expected_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + (c.directory ? " directory" : " file"));
    const fs::path work_tree = temp_.path() / ("wt" + std::to_string(expected_count));
    fs::create_directories(work_tree / ".git");
    if (c.directory) {
      fs::create_directories(work_tree / ".git" / c.marker);
    } else {
      write_file(work_tree / ".git" / c.marker, "");
    }
    fs::remove(log);
    // The stand-in git fails: the count goes up all the same.
    abort_interrupted_rebase(work_tree);
    EXPECT_EQ(read_file(log),
              "-C\n" + platform::path_to_utf8_lossy(work_tree) + "\nrebase\n--abort\n");
    EXPECT_EQ(stored().recovered_aborts, ++expected_count);
  }
}

// A git that succeeds at everything shows each argument list of a pull.
TEST_F(SyncSettingsTest, PullRunsStashFetchAndRebaseWithTheseArguments) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  write_file(bin / "git", "#!/bin/sh\nprintf '%s\\n' \"$@\" '--' >> '" + log.string() + "'\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  const fs::path work_tree = temp_.path() / "wt";
  fs::create_directories(work_tree / ".git");
  const std::string tree = platform::path_to_utf8_lossy(work_tree);

  const PullResult result = pull_branch("feature/x-1", work_tree);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(result);
  EXPECT_EQ(read_file(log), "-C\n" + tree + "\nstash\n--include-untracked\n--\n" + "-C\n" + tree +
                                "\nfetch\norigin\n" +
                                "+refs/heads/feature/x-1:refs/remotes/origin/feature/x-1\n--\n" +
                                "-C\n" + tree + "\nrebase\n-X\ntheirs\nrefs/remotes/origin/feature/x-1\n--\n");
  EXPECT_TRUE(fs::exists(settings_file()));
  EXPECT_EQ(stored(), SyncSettings{});
}

TEST_F(SyncSettingsTest, InvalidBranchNameRunsNothingAndRecordsNothing) {
  const fs::path log = temp_.path() / "git-args";
  const fs::path bin = temp_.path() / "bin";
  write_fake_git(bin, log);
  const EnvGuard path("PATH", platform::path_to_utf8_lossy(bin));
  // A stopped rebase would make the recovery run git first, were the name
  // checked too late.
  const fs::path work_tree = temp_.path() / "wt";
  fs::create_directories(work_tree / ".git" / "rebase-merge");

  for (const char* name : {"-x", "--upload-pack=touch", "main:other", "a..b", "", "+main", "+"}) {
    SCOPED_TRACE(name);
    const PullResult result = pull_branch(name, work_tree);
    EXPECT_EQ(result, Err{PullError(InvalidBranchName{name})});
  }
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace zem::sync
