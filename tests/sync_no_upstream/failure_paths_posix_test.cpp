// The scenario executable run as a child process, with a stand-in git first
// on its search path or built against a stand-in pull: it must pass where
// git merely differs, fail at the right step with the right message where
// the pull falls short, and leave ZEM_HOME and the temporary directory as
// they were either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Build { kProduct, kStubPull };

constexpr const char* kPassThrough = "exec \"$REAL_GIT\" \"$@\"\n";

struct ScenarioCase {
  const char* name;
  Build build = Build::kProduct;
  // Shell text that ends the stand-in git; it runs with $REAL_GIT (the real
  // git) and $OUT (a directory for what the case wants to keep).
  const char* git_tail = kPassThrough;
  // ZEM_TEST_PULL_RECORD for the stub pull build, empty for none.
  const char* pull_record = "";
  // ZEM_HOME before the run: a text that names no directory, or unset.
  bool home_set = true;
  bool passes = false;
  std::vector<std::string> output_has = {};
  std::vector<std::string> output_lacks = {};
  // Substrings of the stand-in's log of git runs, one "<ZEM_HOME>|<args>"
  // line per run.
  std::vector<std::string> log_has = {};
  std::vector<std::string> log_lacks = {};
  // What the work tree's "seed.txt" held after the last git run there, when
  // the case keeps it.
  std::optional<std::string> worktree_seed = std::nullopt;
};

// Names the case in failure reports instead of dumping its bytes.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kFailedLine =
    "[  FAILED  ] sync_no_upstream.sync_works_without_upstream_tracking";
constexpr const char* kStep12 =
    "pull_branch must have fetched + rebased the remote's newer commit without upstream "
    "tracking (Pitfall 4)";
constexpr const char* kStep14 = "no-upstream pull must succeed (no failure recorded); reason=";
constexpr const char* kStep15 =
    "Value of: record.last_failure_reason.has_value()\n  Actual: true\nExpected: false";
constexpr const char* kPrecondition =
    "precondition: worktree must have NO upstream tracking after --unset-upstream";

const ScenarioCase kCases[] = {
    {.name = "PassesWithTheRealGit", .passes = true, .log_has = {"fetch origin +refs/heads/"}},
    // The real git behind it defaults to "trunk", so the branch shows that
    // the second run made the remote and that the scenario followed it.
    {.name = "PassesOnGitsDefaultBranchWithoutInitialBranch",
     .git_tail = "case \"$*\" in\n"
                 "  *--initial-branch*)\n"
                 "    echo \"error: unknown option \\`initial-branch'\" >&2; exit 129 ;;\n"
                 "esac\n"
                 "exec \"$REAL_GIT\" -c init.defaultBranch=trunk \"$@\"\n",
     .passes = true,
     .log_has = {"init --bare --initial-branch=main", "push origin trunk",
                 "fetch origin +refs/heads/trunk:refs/remotes/origin/trunk",
                 "rebase -X theirs refs/remotes/origin/trunk"},
     .log_lacks = {"push origin main"}},
    // Every checkout writes CR LF; the work tree's file is kept after each
    // run in it.
    {.name = "PassesWithACrLfCheckout",
     .git_tail =
         "\"$REAL_GIT\" -c core.autocrlf=true \"$@\"\n"
         "status=$?\n"
         "case \"$2\" in\n"
         "  */worktree) [ ! -f \"$2/seed.txt\" ] || cp \"$2/seed.txt\" \"$OUT/seed.txt\" ;;\n"
         "esac\n"
         "exit $status\n",
     .home_set = false,
     .passes = true,
     .worktree_seed = "seed v2\r\n"},
    // Fetch and rebase report success and do nothing.
    {.name = "StaleTreeFailsTheContentCheck",
     .git_tail = "case \"$3\" in fetch|rebase) exit 0 ;; esac\n"
                 "exec \"$REAL_GIT\" \"$@\"\n",
     .output_has = {kStep12, "Which is: \"seed\\n\"", "\"seed v2\\n\""},
     .output_lacks = {kStep14, kStep15},
     .log_has = {"fetch origin", "rebase -X theirs"}},
    {.name = "RecordedCountFailsTheCountCheck",
     .build = Build::kStubPull,
     .pull_record = "count",
     .output_has = {std::string(kStep14) + "Some(\"timeout\")",
                    "record.consecutive_failures\n    Which is: 3"},
     .output_lacks = {kStep12, kStep15},
     .log_has = {"rebase -q origin/"}},
    {.name = "RecordedReasonAloneFailsTheReasonCheck",
     .build = Build::kStubPull,
     .pull_record = "reason",
     .home_set = false,
     .output_has = {kStep15},
     .output_lacks = {kStep12, kStep14},
     .log_has = {"rebase -q origin/"}},
    {.name = "SurvivingUpstreamStopsAtThePrecondition",
     .git_tail = "case \"$*\" in *--unset-upstream*) exit 0 ;; esac\n"
                 "exec \"$REAL_GIT\" \"$@\"\n",
     .output_has = {kPrecondition},
     .output_lacks = {kStep12, kStep14, kStep15},
     .log_has = {"branch --unset-upstream", "rev-parse --abbrev-ref @{upstream}"},
     .log_lacks = {"stash", "fetch", "rebase"}},
};

std::string utf8(const fs::path& path) { return zem::platform::path_to_utf8(path).value(); }

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ChildRun {
  int exit_status = -1;
  std::string output;  // standard output, then standard error
};

// Runs `program` with `args` and waits for it; fails the test when it
// cannot be started or waited for.
ChildRun run_child(const fs::path& program, const std::vector<std::string>& args) {
  auto spawned = zem::platform::Process::spawn(program, args, zem::platform::SpawnOptions{});
  if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
    throw zem::testing::FixtureFailure("cannot start " + utf8(program) + ": " + ec->message());
  }
  auto& process = std::get<zem::platform::Process>(spawned);
  auto collected = process.collect_output();
  if (const auto* ec = std::get_if<std::error_code>(&collected)) {
    throw zem::testing::FixtureFailure("cannot read the output: " + ec->message());
  }
  auto status = process.reap();
  if (const auto* ec = std::get_if<std::error_code>(&status)) {
    throw zem::testing::FixtureFailure("cannot wait for the child: " + ec->message());
  }
  const auto& output = std::get<zem::platform::CollectedOutput>(collected);
  return {std::get<int>(status), output.stdout_bytes + output.stderr_bytes};
}

class ScenarioFailurePaths : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(ScenarioFailurePaths, EndsAsItShould) {
  const ScenarioCase& c = GetParam();
  std::optional<fs::path> real_git;
  std::optional<fs::path> env_program;
  std::string path;
  {
    const auto lock = zem::testing::lock_tests();
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
    real_git = zem::platform::find_program_on_path("git");
    env_program = zem::platform::find_program_on_path("env");
    const zem::platform::EnvValue old_path = zem::platform::get_env("PATH");
    if (const auto* text = std::get_if<std::string>(&old_path)) path = *text;
  }
  ASSERT_TRUE(real_git && env_program);

  const zem::testing::TempDir temp;
  const fs::path bin = temp.path() / "bin";
  const fs::path out = temp.path() / "out";
  const fs::path tmp = temp.path() / "tmp";
  const fs::path log = out / "git-runs";
  for (const fs::path& dir : {bin, out, tmp}) fs::create_directories(dir);
  {
    std::ofstream script(bin / "git", std::ios::binary);
    script << "#!/bin/sh\n"
           << "REAL_GIT=" << shell_quoted(utf8(*real_git)) << "\n"
           << "OUT=" << shell_quoted(utf8(out)) << "\n"
           << "printf '%s|%s\\n' \"${ZEM_HOME-<unset>}\" \"$*\" >> \"$OUT/git-runs\"\n"
           << c.git_tail;
  }
  fs::permissions(bin / "git", fs::perms::owner_all);

  // A home that the run must give back: a text that names no directory, or
  // no variable at all.
  const std::string home_before = utf8(temp.path() / "home-before");
  std::vector<std::string> args;
  if (c.home_set) {
    args.push_back("ZEM_HOME=" + home_before);
  } else {
    args.insert(args.end(), {"-u", "ZEM_HOME"});
  }
  args.push_back("PATH=" + utf8(bin) + (path.empty() ? "" : ":" + path));
  args.push_back("TMPDIR=" + utf8(tmp));
  if (*c.pull_record != '\0') args.push_back(std::string("ZEM_TEST_PULL_RECORD=") + c.pull_record);
  args.push_back(c.build == Build::kProduct ? ZEM_SCENARIO_EXE : ZEM_SCENARIO_STUB_PULL_EXE);
  // The second round's probe runs after the first round's clean-up, so its
  // logged ZEM_HOME is what the first round left behind.
  args.insert(args.end(), {"--gtest_repeat=2", "--gtest_color=no"});

  const ChildRun run = run_child(*env_program, args);
  SCOPED_TRACE(run.output);

  if (c.passes) {
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_THAT(run.output, HasSubstr("[  PASSED  ] 1 test."));
    EXPECT_THAT(run.output, Not(HasSubstr("[  FAILED  ]")));
  } else {
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.output, HasSubstr(kFailedLine));
  }
  EXPECT_THAT(run.output, Not(HasSubstr("skip sync_works_without_upstream_tracking")));
  for (const std::string& text : c.output_has) EXPECT_THAT(run.output, HasSubstr(text));
  for (const std::string& text : c.output_lacks) EXPECT_THAT(run.output, Not(HasSubstr(text)));

  const std::string git_runs = read_bytes(log);
  for (const std::string& text : c.log_has) EXPECT_THAT(git_runs, HasSubstr(text));
  for (const std::string& text : c.log_lacks) EXPECT_THAT(git_runs, Not(HasSubstr(text)));

  // Each round: the probe sees the home from before, every later run the
  // round's own temporary directory, which is gone afterwards.
  const std::string before = c.home_set ? home_before : "<unset>";
  std::vector<std::string> probe_homes;
  std::set<std::string> round_homes;
  for (const std::string& line : lines_of(git_runs)) {
    const std::size_t bar = line.rfind('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const std::string home = line.substr(0, bar);
    if (line.substr(bar + 1) == "--version") {
      probe_homes.push_back(home);
    } else {
      round_homes.insert(home);
    }
  }
  EXPECT_EQ(probe_homes, (std::vector<std::string>{before, before}));
  EXPECT_EQ(round_homes.size(), 2U);
  for (const std::string& home : round_homes) {
    EXPECT_EQ(fs::path(home).parent_path(), tmp) << home;
    EXPECT_FALSE(fs::exists(home)) << home;
  }
  EXPECT_TRUE(fs::is_empty(tmp));

  if (c.worktree_seed) {
    EXPECT_EQ(read_bytes(out / "seed.txt"), *c.worktree_seed);
  }
}

std::string case_name(const ::testing::TestParamInfo<ScenarioCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioFailurePaths, ::testing::ValuesIn(kCases), case_name);

}  // namespace
