// The zem-sync command's test frame: the built executable run as a child
// process, and fixtures with a fresh product home and real repositories.
#ifndef ZEM_TESTS_ZEM_SYNC_COMMAND_TESTING_H_
#define ZEM_TESTS_ZEM_SYNC_COMMAND_TESTING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"

#ifndef ZEM_SYNC_EXE
#error "ZEM_SYNC_EXE must name the zem-sync executable"
#endif

namespace zem::cli::test_support {

namespace fs = std::filesystem;
using zem::testing::git_ok;
using zem::testing::git_stdout;

struct CommandRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program` (`name` in failures) with `args` to its end, in this
// process's environment: its exit status and output as it wrote them.
inline CommandRun run_to_end(const fs::path& program, const std::vector<std::string>& args,
                             const std::string& name) {
  auto spawned = platform::Process::spawn(program, args, platform::SpawnOptions{});
  if (const auto* ec = std::get_if<std::error_code>(&spawned)) {
    throw zem::testing::FixtureFailure("cannot start " + name + ": " + ec->message());
  }
  auto& process = std::get<platform::Process>(spawned);
  auto collected = process.collect_output();
  auto status = process.reap();
  if (!std::holds_alternative<platform::CollectedOutput>(collected) ||
      !std::holds_alternative<int>(status)) {
    throw zem::testing::FixtureFailure("cannot run " + name + " to its end");
  }
  auto& output = std::get<platform::CollectedOutput>(collected);
  CommandRun run;
  run.exit_status = std::get<int>(status);
  run.out = std::move(output.stdout_bytes);
  run.err = std::move(output.stderr_bytes);
  return run;
}

// Runs zem-sync with `args`, in this process's environment.
inline CommandRun run_zem_sync(const std::vector<std::string>& args) {
  CommandRun run = run_to_end(fs::path(ZEM_SYNC_EXE), args, "zem-sync");
  // Text mode on Windows writes CR LF.
  for (std::string* text : {&run.out, &run.err}) {
    std::string::size_type pos = 0;
    while ((pos = text->find("\r\n", pos)) != std::string::npos) text->erase(pos, 1);
  }
  return run;
}

inline std::string describe(const CommandRun& run) {
  return "exit " + std::to_string(run.exit_status) + "\nstdout: " + run.out +
         "\nstderr: " + run.err;
}

inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type begin = 0;
  while (begin < text.size()) {
    std::string::size_type end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// Parses the one JSON object of `pull --json` (nothing before or after it
// but its line feed) and checks that it has every member, of its type.
inline nlohmann::json expect_pull_json(const std::string& out) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out;
    return nlohmann::json::object();
  }
  EXPECT_EQ(out.back(), '\n');
  EXPECT_TRUE(json.is_object()) << out;
  const auto has = [&](const nlohmann::json& object, const char* name, auto&& check) {
    EXPECT_TRUE(object.contains(name) && check(object.at(name))) << name << " in " << out;
  };
  const auto is_count = [](const nlohmann::json& v) {
    return v.is_null() || v.is_number_unsigned();
  };
  const auto is_string = [](const nlohmann::json& v) { return v.is_string(); };
  const auto is_text_or_null = [](const nlohmann::json& v) { return v.is_null() || v.is_string(); };
  has(json, "version", [](const nlohmann::json& v) { return v == 1; });
  has(json, "outcome", [](const nlohmann::json& v) {
    return v == "up-to-date" || v == "updated" || v == "failed" || v == "stopped";
  });
  has(json, "branch", is_string);
  has(json, "work_tree", is_string);
  has(json, "commits_fetched", is_count);
  has(json, "commits_replayed", is_count);
  has(json, "local_commits_ahead", is_count);
  has(json, "stash_entry", [](const nlohmann::json& v) {
    return v.is_null() ||
           (v.is_object() && v.size() == 2 && v.contains("name") && v.at("name").is_string() &&
            v.contains("commit") && v.at("commit").is_string());
  });
  has(json, "aborted_rebase", [](const nlohmann::json& v) { return v.is_boolean(); });
  has(json, "recorded", [](const nlohmann::json& v) { return v.is_boolean(); });
  has(json, "record_error", is_text_or_null);
  has(json, "error", [](const nlohmann::json& v) { return v.is_null() || v.is_object(); });
  // Added within version 1.
  has(json, "rebase_found", [](const nlohmann::json& v) { return v.is_boolean(); });
  const auto is_text_array = [](const nlohmann::json& v) {
    return v.is_array() &&
           std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_string(); });
  };
  has(json, "both_sides_changed", is_text_array);
  has(json, "recovery", [](const nlohmann::json& v) { return v.is_array(); });
  has(json, "stash_error", is_text_or_null);
  EXPECT_EQ(json.size(), 16U) << out;
  if (json.contains("error") && json.at("error").is_object()) {
    const nlohmann::json& error = json.at("error");
    has(error, "kind", is_string);
    has(error, "step", [](const nlohmann::json& v) {
      return v.is_null() || v == "wait-for-lock" || v == "abort-rebase" || v == "stash" ||
             v == "fetch" || v == "rebase";
    });
    has(error, "text", is_string);
    has(error, "time_limit_seconds", is_count);
    // The classes the library knows today; a consumer accepts others too.
    has(error, "class", [](const nlohmann::json& v) {
      for (const char* known :
           {"other", "authentication", "unreachable", "no-origin-remote", "missing-branch",
            "conflict", "left-by-another-tool", "not-a-repository", "detached-head", "timeout",
            "cancelled", "pull-in-progress", "invalid-branch-name", "invalid-work-tree",
            "live-process", "foreign-lock", "save-failed", "unusable-rebase",
            "lock-path-not-a-file"}) {
        if (v == known) return true;
      }
      return false;
    });
    has(error, "conflicted_files", is_text_array);
    has(error, "hint", is_text_or_null);
    has(error, "hint_command", [&](const nlohmann::json& v) {
      return v.is_null() || (is_text_array(v) && !v.empty() && v.at(0) == "git");
    });
    has(error, "recurs", [](const nlohmann::json& v) { return v.is_boolean(); });
    has(error, "git_lines", is_text_array);
    has(error, "operation", is_text_or_null);
    has(error, "lock_file", is_text_or_null);
    has(error, "lock_age_seconds", is_count);
    EXPECT_EQ(error.size(), 13U) << out;
  }
  return json;
}

// Runs `zem-sync pull --json` on `work` while this process holds the
// settings lock (for the command, another program), and calls `stop` with
// the command's process id once the rebase has brought `seed.txt` holding
// `rebased` and git has had a moment to end, well inside the outcome's wait
// for the lock.
inline CommandRun pull_stopped_while_the_outcome_waits(
    const fs::path& work, const std::string& rebased,
    const std::function<void(std::uint32_t pid)>& stop) {
  fs::create_directories(settings_store::settings_path().parent_path());
  auto lock = platform::FileLock::acquire(settings_store::settings_lock_path(), {});
  if (!std::holds_alternative<platform::FileLock>(lock)) {
    throw zem::testing::FixtureFailure("cannot hold the settings lock");
  }
  auto spawned = platform::Process::spawn(fs::path(ZEM_SYNC_EXE),
                                          {"pull", "--json", platform::path_to_utf8_lossy(work)},
                                          platform::SpawnOptions{});
  if (!std::holds_alternative<platform::Process>(spawned)) {
    throw zem::testing::FixtureFailure("cannot start zem-sync");
  }
  auto& process = std::get<platform::Process>(spawned);
  CommandRun run;
  std::thread reader([&] {
    auto collected =
        process.collect_output(std::chrono::steady_clock::now() + std::chrono::seconds(120));
    if (auto* output = std::get_if<platform::CollectedOutput>(&collected)) {
      run.out = std::move(output->stdout_bytes);
      run.err = std::move(output->stderr_bytes);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (zem::testing::read_text_normalized(work / "seed.txt") != rebased &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop(process.id());
  reader.join();
  auto status = process.reap();
  run.exit_status = std::holds_alternative<int>(status) ? std::get<int>(status) : -1;
  return run;
}

// What the command said and left after pull_stopped_while_the_outcome_waits()
// brought `rebased` to `work`: stopped after the rebase, nothing recorded in
// `home`.
inline void expect_stopped_after_the_rebase_unrecorded(const CommandRun& run, const fs::path& work,
                                                       const std::string& rebased,
                                                       const fs::path& home) {
  EXPECT_EQ(run.exit_status, 130) << describe(run);
  const nlohmann::json json = expect_pull_json(run.out);
  EXPECT_EQ(json.value("outcome", ""), "stopped") << run.out;
  EXPECT_EQ(json.value("recorded", true), false) << run.out;
  ASSERT_TRUE(json.contains("error") && json["error"].is_object()) << run.out;
  EXPECT_EQ(json["error"].value("kind", ""), "cancelled") << run.out;
  EXPECT_EQ(json["error"].value("text", ""),
            "stopped after the rebase, which succeeded; its outcome was not recorded")
      << run.out;
  EXPECT_EQ(zem::testing::read_text_normalized(work / "seed.txt"), rebased);
  EXPECT_FALSE(fs::exists(home / "settings.json")) << "something was recorded";
}

// The product home in a fresh temporary directory, which no test creates:
// whether it exists afterwards tells whether the command touched the store.
class ZemSyncTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir temp_;
  zem::testing::HomeGuard home_guard_{home()};
};

// A bare "origin", a seeder clone that pushed "seed.txt", and a work clone.
class ZemSyncRepoTest : public ZemSyncTest {
 protected:
  void SetUp() override {
    if (!zem::testing::git_available()) GTEST_SKIP() << "git not on PATH";
    repos_ = zem::testing::make_seeded_repos(temp_.path());
    remote_ = repos_.remote;
    seeder_ = repos_.seeder;
    work_ = repos_.work;
    branch_ = repos_.branch;
    work_text_ = platform::path_to_utf8_lossy(work_);
  }

  void push_from_seeder(const std::string& contents) {
    repos_.push_from_seeder("seed.txt", contents);
  }

  // The remote deletes the file that a local commit edits: a conflict that
  // "-X theirs" does not resolve, so the rebase fails.
  void make_conflict() { repos_.make_unresolvable_conflict(); }

  zem::testing::SeededRepos repos_;
  fs::path remote_;
  fs::path seeder_;
  fs::path work_;
  std::string work_text_;
  std::string branch_;
};

}  // namespace zem::cli::test_support

#endif  // ZEM_TESTS_ZEM_SYNC_COMMAND_TESTING_H_
