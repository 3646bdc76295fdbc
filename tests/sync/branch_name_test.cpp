#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "zem/sync/pull.h"

namespace zem::sync {
namespace {

struct BranchCase {
  std::string name;
  bool valid;
  // git itself accepts a few names that a pull refuses, and git cannot be
  // given a NUL at all.
  bool same_as_git = true;
};

const BranchCase kBranchCases[] = {
    {"main", true},
    {"feature/x-1", true},
    {"release/2024.05", true},
    {"a.b", true},
    {"a@b", true},
    {"@a", true},
    {"{a}", true},
    {"a]", true},
    {"a!b#c%d'e", true},
    {"lock", true},
    {"a.lockx", true},
    {"HEADS", true},
    {"x-", true},
    {"a+b", true},
    {"main+", true},
    {"\xC3\xA9t\xC3\xA9", true},
    {"", false},
    {"-x", false},
    {"--upload-pack=evil", false},
    {"HEAD", false},
    {"@", false, false},  // git's shorthand for HEAD
    // A leading '+' would force a second mapping in the fetch's refspec.
    {"+main", false, false},
    {"+", false, false},
    {"+feature/x", false, false},
    {"a..b", false},
    {"..", false},
    {"a@{b", false},
    {"@{-1}", false},
    {"a:b", false},
    {"a~1", false},
    {"a^b", false},
    {"a?b", false},
    {"a*b", false},
    {"a[b", false},
    {"a\\b", false},
    {"a b", false},
    {"a\tb", false},
    {"a\x01"
     "b",
     false},
    {"a\x1f", false},
    {"a\x7f"
     "b",
     false},
    {std::string("a\0b", 3), false, false},
    {".a", false},
    {"a/.b", false},
    {"a.lock", false},
    {"a/b.lock", false},
    {"a.lock/b", false},
    {"/a", false},
    {"a/", false},
    {"a//b", false},
    {"a.", false},
    {"a/b.", false},
};

TEST(BranchName, FollowsGitsRules) {
  for (const BranchCase& c : kBranchCases) {
    SCOPED_TRACE(quote_escaped(c.name));
    EXPECT_EQ(is_valid_branch_name(c.name), c.valid);
  }
}

// The table above is git's own verdict, asked outside any repository.
TEST(BranchName, TableAgreesWithGit) {
  const auto lock = zem::testing::lock_tests();
  if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
  const zem::testing::TempDir outside;
  for (const BranchCase& c : kBranchCases) {
    if (!c.same_as_git) continue;
    SCOPED_TRACE(quote_escaped(c.name));
    const auto out =
        zem::testing::run_git(outside.path(), {"check-ref-format", "--branch", c.name});
    EXPECT_EQ(out.exit_status == 0, c.valid) << out.stderr_bytes;
  }
}

}  // namespace
}  // namespace zem::sync
