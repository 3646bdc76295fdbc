// Hostile settings files that only POSIX systems have: named pipes in place
// of settings.json, and a file its owner may not read.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "hardening/hostile_settings_testing.h"

namespace zem::settings_store::hostile {
namespace {

using namespace std::chrono_literals;

// Runs `operation` on a thread; when it has not returned after a few
// seconds, `unblock` runs so that it can, and the result says it hung.
template <typename T, typename Operation, typename Unblock>
std::pair<T, bool> bounded(Operation operation, Unblock unblock) {
  auto run = std::async(std::launch::async, operation);
  bool hung = false;
  while (run.wait_for(5s) != std::future_status::ready) {
    hung = true;
    unblock();
  }
  return {run.get(), hung};
}

// A named pipe in place of the file: opening it for reading waits for a
// writer that never comes.
TEST_F(HostileSettingsTest, NamedPipeInPlaceOfTheFile) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const Snapshot before = snapshot(home());
  // Plays the missing writer: opens and closes the pipe, which ends a
  // blocked open and read with end of file.
  const auto unblock = [this] {
    const int fd = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };

  const auto [loaded, load_hung] =
      bounded<SyncSettings>([] { return load_sync_settings(); }, unblock);
  EXPECT_FALSE(load_hung) << "a load waited on the named pipe";
  EXPECT_EQ(loaded, SyncSettings{});
  EXPECT_EQ(snapshot(home()), before);

  const auto [error, save_hung] =
      bounded<std::error_code>([] { return save_sync_settings(saved_record()); }, unblock);
  EXPECT_FALSE(save_hung) << "a save waited on the named pipe";
  // Nothing could be read, so the document starts empty; the pipe is moved
  // aside unopened, as whatever else the store cannot read.
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(expect_saved_document().size(), 1U);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(bad_copy())));
  EXPECT_EQ(snapshot(home()).size(), 3U) << "no other file than the lock file is left";
  EXPECT_EQ(load_sync_settings(), saved_record());
}

// A link to a named pipe (or to a device) in place of the file: the link is
// moved aside, and what it names is left alone.
TEST_F(HostileSettingsTest, LinkToANamedPipeInPlaceOfTheFile) {
  const fs::path pipe = home() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink(pipe, file());
  const auto unblock = [&pipe] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };

  const auto [loaded, load_hung] =
      bounded<SyncSettings>([] { return load_sync_settings(); }, unblock);
  EXPECT_FALSE(load_hung) << "a load waited on the named pipe";
  EXPECT_EQ(loaded, SyncSettings{});
  const auto [error, save_hung] =
      bounded<std::error_code>([] { return save_sync_settings(saved_record()); }, unblock);
  EXPECT_FALSE(save_hung) << "a save waited on the named pipe";
  EXPECT_FALSE(error) << error.message();

  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(expect_saved_document().size(), 1U);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(bad_copy())));
  EXPECT_EQ(fs::read_symlink(bad_copy()), pipe);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(snapshot(home()).size(), 4U) << "no other file than the lock file is left";
}

// Runs `operation` in a child process as the user "nobody" (65534) and
// returns what it returned; nullopt when the child cannot take that user's
// identity.
template <typename Operation>
std::optional<int> run_as_nobody(Operation operation) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This process has no other thread, so the child may allocate.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int result = 0;
    try {
      result = operation();
    } catch (...) {
      ::_exit(3);
    }
    const bool written = ::write(fds[1], &result, sizeof result) == sizeof result;
    ::_exit(written ? 0 : 4);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  int result = 0;
  const bool read = ::read(fds[0], &result, sizeof result) == sizeof result;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && read)
      << "the child failed with status " << status;
  return result;
}

TEST_F(HostileSettingsTest, FileWithoutReadPermission) {
  write_file(file(), "{\"keep\": 1, " + std::string(kStoredSync) + "}");
  ASSERT_EQ(::chmod(file().c_str(), 0200), 0);
  const Snapshot before = snapshot(home());

  const auto load = [] { return load_sync_settings() == SyncSettings{} ? 1 : 0; };
  const auto save = [] { return save_sync_settings(saved_record()).value(); };
  std::optional<int> loaded_default;
  std::optional<int> save_error;
  if (::geteuid() == 0) {
    // Root reads any file: the user "nobody", owning the home, plays the
    // user whose settings.json has lost its read permission.
    ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    loaded_default = run_as_nobody(load);
    if (!loaded_default) GTEST_SKIP() << "runs as root and cannot become the user nobody";
  } else {
    loaded_default = load();
  }
  EXPECT_EQ(loaded_default, 1) << "a load gives the default record";
  EXPECT_EQ(snapshot(home()), before) << "a load changes nothing";

  save_error = ::geteuid() == 0 ? run_as_nobody(save) : save();
  // What cannot be read cannot be merged: the document starts empty, and the
  // old file is moved aside as settings.json.bad, bytes and mode intact.
  ASSERT_TRUE(save_error);
  EXPECT_EQ(*save_error, 0) << std::system_category().message(*save_error);
  EXPECT_EQ(expect_saved_document().size(), 1U);
  ASSERT_TRUE(fs::exists(bad_copy()));
  EXPECT_EQ(fs::status(bad_copy()).permissions(), fs::perms::owner_write);
  EXPECT_EQ(read_file(bad_copy()), "{\"keep\": 1, " + std::string(kStoredSync) + "}");
  EXPECT_EQ(snapshot(home()).size(), 3U) << "no other file than the lock file is left";
}

}  // namespace
}  // namespace zem::settings_store::hostile
