#include "common/sync_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomeVariable = "ZEM_HOME";

std::string lossy(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// git only takes text arguments; a path without an exact UTF-8 form would
// name a different file once converted.
std::string utf8_or_fail(const fs::path& path) {
  std::optional<std::string> text = platform::path_to_utf8(path);
  if (!text) throw FixtureFailure("path has no UTF-8 text: " + quote_escaped(lossy(path)));
  return *std::move(text);
}

// Starts git with `args` (no shell, no time limit, standard input from the
// null device), drains both streams together and waits for it to end. `what`
// names the run in a start failure.
GitOutput run_git_program(const std::vector<std::string>& args, std::string_view what) {
  const std::string prefix(what);
  // Looked up on every run: tests put fake gits on PATH and take them away.
  const std::optional<fs::path> git = platform::find_program_on_path("git");
  if (!git) {
    throw FixtureFailure(
        prefix + " spawn failed: " +
        io_error_display_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto spawned = platform::Process::spawn(*git, args, platform::SpawnOptions{});
  if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
    throw FixtureFailure(prefix + " spawn failed: " + io_error_display_text(*ec));
  }
  auto& process = std::get<platform::Process>(spawned);

  auto collected = process.collect_output();
  if (const auto* ec = std::get_if<std::error_code>(&collected)) {
    throw FixtureFailure(prefix + ": reading the output failed: " + io_error_display_text(*ec));
  }
  auto status = process.reap();
  if (const auto* ec = std::get_if<std::error_code>(&status)) {
    throw FixtureFailure(prefix + ": waiting for git failed: " + io_error_display_text(*ec));
  }

  auto& output = std::get<platform::CollectedOutput>(collected);
  GitOutput result;
  result.exit_status = std::get<int>(status);
  result.stdout_bytes = std::move(output.stdout_bytes);
  result.stderr_bytes = std::move(output.stderr_bytes);
  return result;
}

std::string test_email_config() { return "user.email=" + std::string(kTestUserEmail); }

std::string set_failure_message(std::string_view value, const std::error_code& ec) {
  return "failed to set environment variable `" + quote_escaped(kHomeVariable) + "` to `" +
         quote_escaped(value) + "`: " + io_error_display_text(ec);
}

std::string remove_failure_message(const std::error_code& ec) {
  return "failed to remove environment variable `" + quote_escaped(kHomeVariable) +
         "`: " + io_error_display_text(ec);
}

// Gives the owner full access to everything below `root` (symbolic links
// left alone), so that read-only files and directories can be removed.
void make_writable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // A directory is opened only when the iterator steps into it, which is
  // after its own entry has been made accessible here.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Test frame

std::unique_lock<std::recursive_mutex> lock_tests(std::string_view key) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>> registry;

  std::recursive_mutex* mutex = nullptr;
  {
    // Only the lookup is guarded: waiting for a test's lock must not block
    // tests that ask for another key.
    const std::lock_guard<std::mutex> guard(registry_mutex);
    auto it = registry.find(key);
    if (it == registry.end()) {
      it = registry.emplace(std::string(key), std::make_unique<std::recursive_mutex>()).first;
    }
    mutex = it->second.get();
  }
  return std::unique_lock<std::recursive_mutex>(*mutex);
}

bool git_available() {
  const std::optional<fs::path> git = platform::find_program_on_path("git");
  if (!git) return false;
  platform::SpawnOptions options;
  options.stdin_mode = platform::StdinMode::kInherit;
  options.output_mode = platform::OutputMode::kDiscard;
  auto spawned = platform::Process::spawn(*git, {"--version"}, options);
  auto* process = std::get_if<platform::Process>(&spawned);
  if (process == nullptr) return false;
  const auto status = process->reap();
  const int* code = std::get_if<int>(&status);
  return code != nullptr && *code == 0;
}

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw FixtureFailure("no temporary directory: " + io_error_display_text(ec));

  // random_device alone is not trusted to differ between processes on every
  // toolchain, so the clock is mixed in.
  std::random_device device;
  std::mt19937_64 generator(
      (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "zem-test-%016llx",
                  static_cast<unsigned long long>(generator()));
    fs::path candidate = base / name;
    if (fs::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
    // Another run took the name: draw again. Anything else is final.
    if (ec && ec != std::errc::file_exists) {
      throw FixtureFailure("failed to create temporary directory " +
                           quote_escaped(lossy(candidate)) + ": " + io_error_display_text(ec));
    }
  }
  throw FixtureFailure("failed to create a uniquely named temporary directory under " +
                       quote_escaped(lossy(base)));
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // Read-only entries (git's object files on Windows, read-only directories)
  // stop the removal; whatever still cannot go stays on disk.
  make_writable(path_);
  fs::remove_all(path_, ec);
}

HomeGuard::HomeGuard(const fs::path& dir) : previous_(std::string(kHomeVariable)) {
  // What is not Unicode text is not put back: the guard removes it instead.
  previous_.forget_raw();
  const std::string value = utf8_or_fail(dir);
  if (const std::error_code ec = platform::set_env(kHomeVariable, value)) {
    throw FixtureFailure(set_failure_message(value, ec));
  }
}

HomeGuard::~HomeGuard() {
  if (const std::error_code ec = previous_.restore()) {
    ADD_FAILURE() << (previous_.text() ? set_failure_message(*previous_.text(), ec)
                                       : remove_failure_message(ec));
  }
}

// ---------------------------------------------------------------------------
// Repository fixtures

GitOutput run_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full_args{"-C", utf8_or_fail(dir)};
  full_args.insert(full_args.end(), args.begin(), args.end());
  return run_git_program(full_args, "git");
}

void git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  const GitOutput output = run_git(dir, args);
  if (output.exit_status != 0) {
    throw FixtureFailure("git " + list_form(args) + " failed in " +
                         quote_escaped(utf8_or_fail(dir)) + ": " +
                         decode_utf8_lossy(output.stderr_bytes));
  }
}

std::string git_stdout(const fs::path& dir, const std::vector<std::string>& args) {
  GitOutput output = run_git(dir, args);
  if (output.exit_status != 0) {
    throw FixtureFailure("git " + list_form(args) + " failed in " +
                         quote_escaped(utf8_or_fail(dir)) + ": " +
                         decode_utf8_lossy(output.stderr_bytes));
  }
  const std::string text = decode_utf8_lossy(std::move(output.stdout_bytes));
  return std::string(trim_unicode_white_space(text));
}

void init_bare_repo(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    throw FixtureFailure("failed to create directory " + quote_escaped(lossy(path)) + ": " +
                         io_error_display_text(ec));
  }
  const std::string path_text = utf8_or_fail(path);
  if (run_git_program({"init", "--bare", "--initial-branch=main", path_text}, "git init --bare")
          .exit_status == 0) {
    return;
  }
  // A git older than --initial-branch: the repository gets git's default
  // branch, which callers read back instead of assuming "main".
  const GitOutput second =
      run_git_program({"init", "--bare", path_text}, "git init --bare (no flag)");
  if (second.exit_status != 0) {
    throw FixtureFailure("git init --bare failed: " + decode_utf8_lossy(second.stderr_bytes));
  }
}

void clone_repo(const fs::path& source, const fs::path& destination) {
  const GitOutput output =
      run_git_program({"clone", utf8_or_fail(source), utf8_or_fail(destination)}, "git clone");
  if (output.exit_status != 0) {
    throw FixtureFailure("git clone failed: " + decode_utf8_lossy(output.stderr_bytes));
  }
  git_ok(destination, {"config", "user.email", std::string(kTestUserEmail)});
  git_ok(destination, {"config", "user.name", std::string(kTestUserName)});
}

std::string commit_file(const fs::path& work_tree, const std::string& file_name,
                        std::string_view contents, const std::string& message) {
  // Binary: the bytes land exactly as given, CR LF or not.
  write_file(work_tree / platform::path_from_utf8(file_name), contents);
  git_ok(work_tree, {"add", file_name});
  // The identity on the command line too, so that a work tree that was not
  // made by clone_repo commits without any configured identity.
  const GitOutput commit =
      run_git(work_tree, {"-c", test_email_config(), "-c",
                          "user.name=" + std::string(kTestUserName), "commit", "-m", message});
  if (commit.exit_status != 0) {
    throw FixtureFailure("git commit failed in " + quote_escaped(utf8_or_fail(work_tree)) + ": " +
                         decode_utf8_lossy(commit.stderr_bytes));
  }
  return git_stdout(work_tree, {"rev-parse", "--short", "HEAD"});
}

std::string current_branch(const fs::path& work_tree) {
  return git_stdout(work_tree, {"symbolic-ref", "--short", "HEAD"});
}

std::string read_text_normalized(const fs::path& file) {
  const std::string bytes = read_file(file);
  if (!is_valid_utf8(bytes)) return {};

  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  return text;
}

std::string list_form(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote_escaped(args[i]);
  }
  out += "]";
  return out;
}

SeededRepos make_seeded_repos(const fs::path& dir) {
  SeededRepos repos{dir / "remote.git", dir / "seeder", dir / "work", {}};
  init_bare_repo(repos.remote);
  repos.branch = git_stdout(repos.remote, {"symbolic-ref", "--short", "HEAD"});
  clone_repo(repos.remote, repos.seeder);
  // Whatever git names the unborn branch of an empty clone, commit on the
  // remote's own.
  git_ok(repos.seeder, {"symbolic-ref", "HEAD", "refs/heads/" + repos.branch});
  commit_file(repos.seeder, "seed.txt", "seed v1\n", "seed");
  git_ok(repos.seeder, {"push", "-q", "origin", repos.branch});
  clone_repo(repos.remote, repos.work);
  return repos;
}

void SeededRepos::push_from_seeder(const std::string& file, const std::string& contents) const {
  commit_file(seeder, file, contents, "change " + file);
  git_ok(seeder, {"push", "-q", "origin", branch});
}

void SeededRepos::push_seed_deletion() const {
  git_ok(seeder, {"rm", "-q", "seed.txt"});
  git_ok(seeder, {"commit", "-q", "-m", "delete seed"});
  git_ok(seeder, {"push", "-q", "origin", branch});
}

void SeededRepos::make_unresolvable_conflict() const {
  push_seed_deletion();
  commit_file(work, "seed.txt", "local edit\n", "local edit");
}

void change_seed_on_both_branches(const SeededRepos& r) {
  git_ok(r.work, {"checkout", "-q", "-b", "side"});
  commit_file(r.work, "seed.txt", "side edit\n", "side edit");
  git_ok(r.work, {"checkout", "-q", r.branch});
  commit_file(r.work, "seed.txt", "main edit\n", "main edit");
}

}  // namespace zem::testing
