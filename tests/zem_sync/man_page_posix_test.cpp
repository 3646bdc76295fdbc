// The manual page as man renders it, and the bash completion as bash runs
// it, with what the command's help names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "zem_sync/command_testing.h"

#ifndef ZEM_SYNC_MAN_PAGE
#error "ZEM_SYNC_MAN_PAGE must name the built manual page"
#endif
#ifndef ZEM_SYNC_COMPLETION_DIR
#error "ZEM_SYNC_COMPLETION_DIR must name the completions' directory"
#endif

namespace zem::cli {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::optional<Ran> run_program(const std::string& name, const std::vector<std::string>& args) {
  const std::optional<fs::path> program = platform::find_program_on_path(name);
  if (!program) return std::nullopt;
  auto spawned = platform::Process::spawn(*program, args, platform::SpawnOptions{});
  auto& process = std::get<platform::Process>(spawned);
  auto collected = process.collect_output();
  auto status = process.reap();
  auto& output = std::get<platform::CollectedOutput>(collected);
  return Ran{std::get<int>(status), std::move(output.stdout_bytes), std::move(output.stderr_bytes)};
}

TEST(ManPage, RendersWithoutWarningsAndNamesEveryOption) {
  zem::testing::EnvGuard width("MANWIDTH", "80");
  const std::optional<Ran> man =
      run_program("man", {"--warnings", "-P", "cat", "-l", ZEM_SYNC_MAN_PAGE});
  if (!man) GTEST_SKIP() << "man not on PATH (Debian packages man-db and groff-base)";
  EXPECT_EQ(man->exit_status, 0) << man->err;
  EXPECT_EQ(man->err, "");
  const std::string& page = man->out;
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                              "JSON OUTPUT", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES"}) {
    EXPECT_NE(page.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
  }
  // man-db writes bold and underlined text with backspaces when its output
  // is no terminal; without them the words are plain.
  std::string plain;
  for (const char c : page) {
    if (c == '\b' && !plain.empty()) {
      plain.pop_back();
    } else {
      plain += c;
    }
  }
  for (const char* word : {"zem-sync pull", "--branch", "--json", "--help", "--version", "-V",
                           "ZEM_HOME", "130", "143", "stash pop", "zem-sync " ZEM_VERSION,
                           "zem-sync status [--json] [WORK_TREE]", "last_pull"}) {
    EXPECT_NE(plain.find(word), std::string::npos) << word << "\n" << plain;
  }
}

// Runs the bash completion for the words typed so far (the last one being
// completed), after the shell code `first`; the candidates it offers.
std::optional<std::string> complete(const std::string& words, int current,
                                    const std::string& first = "") {
  const std::string script = first +
                             "\nsource '" ZEM_SYNC_COMPLETION_DIR
                             "/zem-sync.bash'\n"
                             "COMP_WORDS=(" +
                             words + ")\nCOMP_CWORD=" + std::to_string(current) +
                             "\n_zem_sync\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const std::optional<Ran> bash = run_program("bash", {"--norc", "-c", script});
  if (!bash) return std::nullopt;
  EXPECT_EQ(bash->exit_status, 0) << bash->err;
  EXPECT_EQ(bash->err, "");
  return bash->out;
}

TEST(Completion, BashOffersCommandsOptionsAndBranches) {
  if (!complete("zem-sync ''", 1)) GTEST_SKIP() << "bash not on PATH";
  EXPECT_EQ(complete("zem-sync ''", 1), "pull\nstatus\nhelp\n--help\n-h\n--version\n-V\n");
  EXPECT_EQ(complete("zem-sync st", 1), "status\n");
  EXPECT_EQ(complete("zem-sync pull --", 2), "--branch\n--json\n--help\n");
  EXPECT_EQ(complete("zem-sync status --", 2), "--json\n--help\n");
  {
    // status takes a work tree too: directories only, after the options.
    zem::testing::TempDir dirs;
    fs::create_directories(dirs.path() / "work-a");
    fs::create_directories(dirs.path() / "work-b");
    std::ofstream(dirs.path() / "work-file") << "x";
    const std::string prefix = platform::path_to_utf8_lossy(dirs.path() / "work");
    const std::string a = platform::path_to_utf8_lossy(dirs.path() / "work-a");
    const std::string b = platform::path_to_utf8_lossy(dirs.path() / "work-b");
    const std::optional<std::string> offered =
        complete("zem-sync status --json '" + prefix + "'", 3);
    EXPECT_TRUE(offered == a + "\n" + b + "\n" || offered == b + "\n" + a + "\n") << *offered;
  }
  if (!zem::testing::git_available()) return;
  zem::testing::TempDir temp;
  const zem::testing::SeededRepos repos = zem::testing::make_seeded_repos(temp.path());
  const std::string work = platform::path_to_utf8_lossy(repos.work);
  // The branches of origin that the work tree knows.
  EXPECT_EQ(complete("zem-sync pull '" + work + "' --branch ''", 4), repos.branch + "\n");
  // A work tree typed under ~, which the shell has not expanded yet.
  const std::string home = platform::path_to_utf8_lossy(repos.work.parent_path());
  const std::string under_home = "~/" + platform::path_to_utf8_lossy(repos.work.filename());
  EXPECT_EQ(complete("zem-sync pull '" + under_home + "' --branch ''", 4, "HOME='" + home + "'"),
            repos.branch + "\n");
}

TEST(Completion, ZshScriptParses) {
  const std::optional<Ran> zsh = run_program("zsh", {"-n", ZEM_SYNC_COMPLETION_DIR "/_zem-sync"});
  if (!zsh) GTEST_SKIP() << "zsh not on PATH";
  EXPECT_EQ(zsh->exit_status, 0) << zsh->err;
}

}  // namespace
}  // namespace zem::cli
