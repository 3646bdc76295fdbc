// Test frame pieces and throw-away git repositories for the sync tests.
//
// Every helper that cannot go on ends the test at once by throwing
// FixtureFailure with its message; GoogleTest reports it as a failure of the
// running test, and scoped clean-up (HomeGuard, TempDir, locks) runs on the
// way out.
#ifndef ZEM_TESTS_COMMON_SYNC_FIXTURES_H_
#define ZEM_TESTS_COMMON_SYNC_FIXTURES_H_

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_testing.h"

namespace zem::testing {

class FixtureFailure : public std::runtime_error {
 public:
  explicit FixtureFailure(const std::string& message) : std::runtime_error(message) {}
};

// ---------------------------------------------------------------------------
// Test frame

// The process-wide registry of named re-entrant locks. The lock for a key is
// made the first time it is asked for. The empty key serialises every test
// that changes ZEM_HOME or PATH.
std::unique_lock<std::recursive_mutex> lock_tests(std::string_view key = "");

// True when "git --version" starts (found on PATH) and exits with 0. Standard
// output and error are discarded, standard input inherited; no time limit.
bool git_available();

// A new, empty, uniquely named directory under the system's temporary
// directory, removed with its contents when the owner ends (errors ignored).
class TempDir {
 public:
  TempDir();  // throws FixtureFailure when it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Points ZEM_HOME at a directory for its lifetime and restores it afterwards
// (removes it when it was unset or not valid Unicode). Throws FixtureFailure
// with "failed to set environment variable `\"ZEM_HOME\"` to `\"...\"`: ...";
// the end reports "failed to set ..." or "failed to remove environment
// variable `\"ZEM_HOME\"`: ..." with ADD_FAILURE instead of throwing, as it
// also ends while a failure unwinds.
class HomeGuard {
 public:
  explicit HomeGuard(const std::filesystem::path& dir);
  ~HomeGuard();
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

  const std::optional<std::string>& previous() const noexcept { return previous_.text(); }

 private:
  SavedEnv previous_;
};

// ---------------------------------------------------------------------------
// Repository fixtures. No time limit; standard input is the null device and
// both streams are captured in full.

inline constexpr std::string_view kTestUserName = "zem-test";
inline constexpr std::string_view kTestUserEmail = "zem-test@example.invalid";

struct GitOutput {
  int exit_status = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// git -C <dir> <args...>. Does not look at the exit status.
GitOutput run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);
// run_git, failing with "git [args] failed in \"dir\": <stderr>" unless 0.
void git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);
// git_ok, returning standard output decoded and trimmed.
std::string git_stdout(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A bare repository on "main" (falls back to git's default branch for a git
// without --initial-branch).
void init_bare_repo(const std::filesystem::path& path);
// A clone whose own configuration holds the test identity.
void clone_repo(const std::filesystem::path& source, const std::filesystem::path& destination);
// Writes the file, adds and commits it under the test identity; returns the
// abbreviated hash of the new commit.
std::string commit_file(const std::filesystem::path& work_tree, const std::string& file_name,
                        std::string_view contents, const std::string& message);
// The branch that HEAD names (also on an unborn branch).
std::string current_branch(const std::filesystem::path& work_tree);
// The file as UTF-8 text with each CR LF turned into LF; empty when the file
// cannot be read or is not valid UTF-8.
std::string read_text_normalized(const std::filesystem::path& file);

// Throw-away repositories in `dir`: a bare "origin" ("remote.git"), a
// "seeder" clone that pushed one commit of "seed.txt" ("seed v1\n") on the
// remote's own branch, and a "work" clone of that commit.
struct SeededRepos {
  std::filesystem::path remote;
  std::filesystem::path seeder;
  std::filesystem::path work;
  std::string branch;

  // Commits `contents` to `file` in the seeder and pushes it to origin.
  void push_from_seeder(const std::string& file, const std::string& contents) const;

  // Origin deletes seed.txt (the seeder's commit, pushed).
  void push_seed_deletion() const;
  // That, and a commit of `work` that edits seed.txt: a conflict that
  // "-X theirs" does not resolve, so every rebase stops on it.
  void make_unresolvable_conflict() const;
};
SeededRepos make_seeded_repos(const std::filesystem::path& dir);

// Branch "side" and the work clone's own branch change seed.txt each its own
// way, from the same commit; the work clone is left on its own branch.
void change_seed_on_both_branches(const SeededRepos& r);

// "[\"a\", \"b\"]": the list form of arguments in messages.
std::string list_form(const std::vector<std::string>& args);

}  // namespace zem::testing

#endif  // ZEM_TESTS_COMMON_SYNC_FIXTURES_H_
