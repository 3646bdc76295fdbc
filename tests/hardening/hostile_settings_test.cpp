// Hostile settings files: whatever settings.json holds, a load gives the
// default record (or the stored one, for a file the reader accepts) without
// crashing, a save follows the store's rules, and nothing else on disk
// changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/files_testing.h"
#include "common/printers_testing.h"
#include "common/settings_store/json_reader.h"
#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/sync_fixtures.h"
#include "hardening/hardening_testing.h"

namespace zem::settings_store {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zem::hardening::snapshot;
using zem::testing::read_file;
using zem::testing::write_file;
using Json = nlohmann::ordered_json;
using Snapshot = std::map<std::string, std::string>;

// The members other than "sync" of the object in `text`, in order, each
// with its value as a save writes it.
std::vector<std::pair<std::string, std::string>> other_members(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> members;
  const std::optional<internal::JsonDocument> document = internal::JsonDocument::parse(text);
  if (!document || document->kind(document->root()) != internal::JsonDocument::Kind::kObject) {
    ADD_FAILURE() << "no JSON object";
    return members;
  }
  for (const auto& member : document->members(document->root())) {
    if (document->string_equals(member.name, "sync")) continue;
    std::string value;
    document->render(member.value, 1, value);
    members.emplace_back(document->string(member.name), std::move(value));
  }
  return members;
}

// What the hostile files that the reader accepts hold under "sync".
constexpr std::string_view kStoredSync = R"("sync": {"state": "enabled", "recovered_aborts": 7})";

SyncSettings stored_record() {
  SyncSettings record;
  record.state = SyncState::kEnabled;
  record.recovered_aborts = 7;
  return record;
}

// What every save stores: no field at its default value.
SyncSettings saved_record() {
  return {SyncState::kFailing,
          "https://example.invalid/r.git",
          "2025-03-01T08:05:09Z",
          "2025-03-02T08:05:09Z",
          "2025-03-03T08:05:09Z",
          3,
          2,
          "2025-03-04T08:05:09Z",
          "timeout",
          "2025-03-04T08:10:09Z"};
}

struct HostileFile {
  std::string name;
  std::string bytes;
  // The reader takes it for a JSON object (whose "sync" is kStoredSync
  // unless `stored` says otherwise).
  bool object;
  // Its "sync" decodes to stored_record().
  bool stored = object;
};

std::vector<HostileFile> hostile_files() {
  const std::string sync(kStoredSync);
  const auto with_member = [&sync](std::string_view value) {
    return "{" + sync + ", \"x\": " + std::string(value) + "}";
  };
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The top-level object is one level; the limit counts it.
  const std::size_t limit = internal::kMaxJsonDepth;
  std::string big(10 * 1024 * 1024, 'x');
  big.replace(1000, 6, "\xC3\xA9\\n\\\"");
  const std::string digits(399, '7');
  const std::string nul(1, '\0');
  return {
      {"nesting at the limit", with_member(arrays(limit - 1)), true},
      {"nesting one level beyond the limit", with_member(arrays(limit)), false},
      {"nesting a million levels deep", with_member(arrays(1'000'000)), false},
      {"nesting a million levels deep, unclosed", with_member(std::string(1'000'000, '{')), false},
      {"10 MiB string", with_member("\"" + big + "\""), true},
      {"10 MiB string, unterminated", with_member("\"" + big), false},
      {"400-digit integer", with_member("1" + digits), true},
      {"400-digit negative integer", with_member("-1" + digits), true},
      {"400-digit counter in the record", "{\"sync\": {\"recovered_aborts\": 1" + digits + "}}",
       true, false},
      {"400-digit fraction", with_member("0." + digits + "1"), true},
      {"400-digit exponent", with_member("1e0" + digits), true},
      {"100000-digit integer", with_member(std::string(100'000, '9')), true},
      {"invalid UTF-8 in a string", with_member("\"\xC3\x28\""), false},
      {"overlong UTF-8 in a string", with_member("\"\xC0\xAF\""), false},
      {"UTF-8 of a surrogate in a string", with_member("\"\xED\xA0\x80\""), false},
      {"truncated UTF-8 at the end of a string", with_member("\"a\xE2\x82\""), false},
      {"invalid UTF-8 in a member name", "{\"\xFF\": 1, " + sync + "}", false},
      {"invalid UTF-8 before the object", "\xFF{" + sync + "}", false},
      {"invalid UTF-8 between members", "{" + sync + ",\x80 \"x\": 1}", false},
      {"invalid UTF-8 after the object", "{" + sync + "}\xFE", false},
      {"lone high surrogate escape", with_member(R"("\ud800")"), true},
      {"lone low surrogate escape", with_member(R"("\udc00")"), true},
      {"high surrogate escape before a letter", with_member(R"("\ud800\u0041")"), true},
      {"two high surrogate escapes", with_member(R"("\ud800\ud800")"), true},
      {"lone surrogate escape in a member name", "{\"\\udfff\": 1, " + sync + "}", true},
      {"lone surrogate escape in the record",
       R"({"sync": {"state": "enabled", "last_failure_reason": "\ud800"}})", true, false},
      {"surrogate pair escape", with_member(R"("\ud83d\ude00")"), true},
      {"NUL byte in a string", with_member("\"a" + nul + "b\""), false},
      {"NUL byte after the object", "{" + sync + "}" + nul, false},
      {"NUL byte before the object", nul + "{" + sync + "}", false},
      {"NUL escape in a string", with_member(R"("a\u0000b")"), true},
      {"byte-order mark", "\xEF\xBB\xBF{" + sync + "}", false},
      {"only white space", " \t\r\n", false},
      {"empty file", "", false},
  };
}

class HostileSettingsTest : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_.path(); }
  fs::path file() const { return home() / "settings.json"; }
  fs::path bad_copy() const { return home() / "settings.json.bad"; }

  // `before` with the given entries as they are now, and nothing else.
  Snapshot expected_after(Snapshot before, std::initializer_list<const char*> changed) const {
    const Snapshot now = snapshot(home());
    for (const char* name : changed) {
      before.erase(name);
      if (const auto entry = now.find(name); entry != now.end()) before.insert(*entry);
    }
    return before;
  }

  // The saved file is an object whose "sync" holds saved_record(); returns
  // it for further checks.
  Json expect_saved_document() const {
    const std::optional<Json> document = internal::read_json(read_file(file()));
    if (!document || !document->is_object() || !document->contains("sync")) {
      ADD_FAILURE() << "settings.json holds no object with \"sync\"";
      return Json::object();
    }
    auto record = decode_sync_settings(document->at("sync"));
    EXPECT_TRUE(record.has_value());
    if (record.has_value()) {
      EXPECT_EQ(record.value(), saved_record());
    }
    return *document;
  }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir tmp_;
  zem::testing::HomeGuard guard_{tmp_.path()};
};

TEST_F(HostileSettingsTest, FilesAreReadSafelyAndSavedByTheRules) {
  for (const HostileFile& c : hostile_files()) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    const Snapshot before = snapshot(home());

    EXPECT_EQ(load_sync_settings(), c.stored ? stored_record() : SyncSettings{});
    EXPECT_EQ(snapshot(home()), before) << "a load changes nothing";

    ASSERT_FALSE(save_sync_settings(saved_record()));
    EXPECT_EQ(snapshot(home()), expected_after(before, {"settings.json", "settings.json.bad"}))
        << "a save changes nothing but settings.json and settings.json.bad";
    const Json saved = expect_saved_document();
    if (c.object) {
      // Every other member keeps its value and place, as the reader sees the
      // original.
      EXPECT_TRUE(other_members(read_file(file())) == other_members(c.bytes))
          << "the other members changed";
      EXPECT_FALSE(fs::exists(bad_copy())) << "an object is saved without a copy";
    } else {
      EXPECT_EQ(saved.size(), 1U) << "the file is replaced by \"sync\" alone";
      if (c.bytes.empty()) {
        EXPECT_FALSE(fs::exists(bad_copy())) << "an empty file holds nothing to keep";
      } else {
        EXPECT_TRUE(read_file(bad_copy()) == c.bytes) << "settings.json.bad holds other bytes";
      }
    }
    EXPECT_EQ(load_sync_settings(), saved_record());

    fs::remove(file());
    fs::remove(bad_copy());
  }
}

TEST_F(HostileSettingsTest, DirectoryInPlaceOfTheFile) {
  fs::create_directory(file());
  write_file(file() / "inside", "{}");
  const Snapshot before = snapshot(home());

  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(snapshot(home()), before);
  // The write cannot replace a directory; a failed save leaves everything as
  // it was, temporary file included.
  EXPECT_TRUE(save_sync_settings(saved_record()));
  EXPECT_EQ(snapshot(home()), before);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

// Larger than the store reads (64 MiB): a load ignores it without reading
// it all, and a save moves it aside whole instead of replacing it unseen.
TEST_F(HostileSettingsTest, FileTooLargeToRead) {
  std::string bytes = "{\"keep\": \"";
  bytes.append(std::size_t{65} * 1024 * 1024, 'x');
  bytes += "\"}";
  write_file(file(), bytes);

  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(fs::exists(bad_copy()));

  EXPECT_FALSE(save_sync_settings(saved_record()));
  EXPECT_EQ(expect_saved_document().size(), 1U);
  EXPECT_TRUE(read_file(bad_copy()) == bytes) << "settings.json.bad holds other bytes";
}

#ifndef _WIN32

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
  EXPECT_EQ(snapshot(home()).size(), 2U) << "no other file is left";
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
  EXPECT_EQ(snapshot(home()).size(), 3U) << "no other file is left";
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

#endif  // !_WIN32

TEST_F(HostileSettingsTest, FileWithoutReadPermission) {
#ifdef _WIN32
  GTEST_SKIP() << "no POSIX permission bits on Windows";
#else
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
  EXPECT_EQ(snapshot(home()).size(), 2U) << "no other file is left";
#endif
}

}  // namespace
}  // namespace zem::settings_store
