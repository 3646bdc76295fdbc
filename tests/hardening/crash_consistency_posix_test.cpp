// A save killed at any moment leaves settings.json holding the old document
// or the new one: never a mix, never empty, the other members intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files_testing.h"
#include "common/settings_store/json_reader.h"
#include "common/sync_fixtures.h"
#include "hardening/hardening_testing.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"

extern char** environ;

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using zem::testing::read_file;
using zem::testing::write_file;

constexpr int kKills = 200;

// Starts the writer (settings_save_loop) with a pipe on its standard output
// and waits until its first save is complete, so that the kill that follows
// meets it at work rather than starting up. Returns its process id.
pid_t start_writer() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  char program[] = ZEM_SETTINGS_SAVE_LOOP;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char ready = 0;
  pollfd poll_fd{fds[0], POLLIN, 0};
  const bool is_ready =
      spawned == 0 && ::poll(&poll_fd, 1, 30'000) == 1 && ::read(fds[0], &ready, 1) == 1;
  ::close(fds[0]);
  if (spawned != 0) return -1;
  if (!is_ready) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

#ifdef __linux__
// Reports when something in a directory is created or written.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO);
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Forgets what happened so far.
  void drain() {
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }
  // True when something happens within the timeout.
  bool wait(int timeout_ms) {
    pollfd poll_fd{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&poll_fd, 1, timeout_ms) == 1;
  }

 private:
  int fd_;
};
#endif

TEST(CrashConsistency, KilledSavesLeaveTheOldOrTheNewDocument) {
  const auto lock = zem::testing::lock_tests();
  const zem::testing::TempDir home;
  const zem::testing::HomeGuard guard(home.path());
  const fs::path file = home.path() / "settings.json";

  // Large members around "sync": what a torn write would damage first.
  std::string big;
  for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " \xC3\xA9\n";
  const Json after = Json::parse(R"({"list": [1, 2.5, "x", null, true], "nested": {"k": {}}})");
  SyncSettings start;
  start.state = SyncState::kEnabled;
  Json initial = Json::object();
  initial["before"] = big;
  initial["sync"] = encode_sync_settings(start);
  initial["after"] = after;
  write_file(file, initial.dump(2));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Half the kills come at a random moment of the writer's work, which is
  // mostly reading and rendering; the other half as soon as it begins to
  // write or up to 2 ms later, which is where a save that is not atomic
  // would break the file. (A sleep, however short, takes tens of
  // microseconds: longer than an in-place write of the file.)
  std::uniform_int_distribution<int> any_moment_us(0, 20'000);
  std::uniform_int_distribution<int> while_writing_us(0, 2'000);
#ifdef __linux__
  DirectoryWatch watch(home.path());
#endif

  std::uint32_t last_count = 0;
  int temporary_files = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const pid_t writer = start_writer();
    ASSERT_GT(writer, 0) << "the writer did not start";
    int delay = any_moment_us(random);
#ifdef __linux__
    if (round % 2 == 1) {
      watch.drain();
      EXPECT_TRUE(watch.wait(30'000)) << "the writer wrote nothing";
      delay = round % 4 == 1 ? 0 : while_writing_us(random);
    }
#endif
    if (delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (status " << status
        << "): 3 means it loaded a record it had not written";

    const std::optional<Json> document = internal::read_json(read_file(file));
    ASSERT_TRUE(document && document->is_object()) << "settings.json is no JSON object";
    ASSERT_EQ(document->size(), 3U);
    auto member = document->begin();
    EXPECT_EQ(member.key(), "before");
    EXPECT_TRUE(member.value() == big) << "\"before\" changed";
    ++member;
    ASSERT_EQ(member.key(), "sync");
    auto record = decode_sync_settings(member.value());
    ++member;
    EXPECT_EQ(member.key(), "after");
    EXPECT_EQ(member.value(), after);

    ASSERT_TRUE(record.has_value()) << record.error().description;
    const SyncSettings& stored = record.value();
    EXPECT_EQ(stored.state, SyncState::kEnabled);
    // Each writer completes a save before it is killed, so the count goes
    // up with every round; it never goes back to an older record.
    EXPECT_GT(stored.consecutive_failures, last_count);
    EXPECT_EQ(stored.last_failure_reason, "round " + std::to_string(stored.consecutive_failures));
    last_count = stored.consecutive_failures;

    // A write killed before its rename may leave its temporary file; that is
    // all it may leave. The next writer's first save removes it, since its
    // writer no longer runs: at most one is there at a time.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(home.path())) {
      // The lock file stays, as after every save; the killed writer's lock
      // went with it.
      if (entry.path() == file || entry.path().filename() == "settings.json.lock") continue;
      EXPECT_EQ(entry.path().filename().string().rfind("settings.json.tmp-", 0), 0U)
          << entry.path() << ": not a temporary file of settings.json";
      ++left;
    }
    EXPECT_LE(left, 1) << "temporary files of earlier kills were left";
    temporary_files += left;
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A save of a process that runs removes what the last kill left.
  SyncSettings record = load_sync_settings();
  ASSERT_FALSE(save_sync_settings(record));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  ::testing::Test::RecordProperty("completed_saves", static_cast<int>(last_count));
  ::testing::Test::RecordProperty("kills_that_left_a_temporary_file", temporary_files);
  std::printf("%d kills, %u completed saves, %d temporary files left by killed saves\n", kKills,
              last_count, temporary_files);
}

}  // namespace
}  // namespace zem::settings_store
