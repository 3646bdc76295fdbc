// Saving settings.json on Windows: the new text reaches the file by a
// rename over the old one (with POSIX semantics where the system has them,
// else MoveFileExW), or in place while another program holds it so that no
// rename can happen, and leaves no temporary file either way (nor one of
// the system's own); a file that cannot be read now is left alone.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/printers_testing.h"
#include "common/stand_in_windows_testing.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using zem::testing::entries;
using zem::testing::read_file;
using zem::testing::write_file;

constexpr const char* kOldText = R"({"theme": "dark", "sync": {"state": "enabled"}, "z": [1]})";

SyncSettings failing_record() {
  SyncSettings record;
  record.state = SyncState::kFailing;
  record.consecutive_failures = 2;
  record.last_failure_reason = "timeout";
  return record;
}

// The file's identity on its volume: a rename gives the name a new one, a
// write in place keeps it.
std::uint64_t file_index(const fs::path& path) {
  const HANDLE h =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!ok) return 0;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// The file's DACL in the system's text form; empty when it cannot be read.
std::wstring dacl_text(const fs::path& path) {
  DWORD needed = 0;
  GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<unsigned char> descriptor(needed);
  if (needed == 0 || !GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(),
                                       needed, &needed)) {
    return {};
  }
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return {};
  }
  std::wstring result(text);
  LocalFree(text);
  return result;
}

class WindowsSettingsFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.path() / "settings.json"; }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir tmp_;
  zem::testing::HomeGuard guard_{tmp_.path()};
};

TEST_F(WindowsSettingsFileTest, SaveReplacesAnExistingFile) {
  write_file(file(), kOldText);
  // A hidden file stays hidden: the new file takes over the old one's
  // attributes.
  ASSERT_TRUE(SetFileAttributesW(file().c_str(), FILE_ATTRIBUTE_HIDDEN));

  const std::uint64_t old_index = file_index(file());
  ASSERT_FALSE(save_sync_settings(failing_record()));
  EXPECT_EQ(load_sync_settings(), failing_record());
  // Renamed over the old file, not written into it.
  EXPECT_NE(file_index(file()), old_index);
  const auto saved = nlohmann::ordered_json::parse(read_file(file()));
  std::vector<std::string> members;
  for (const auto& member : saved.items()) members.push_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"theme", "sync", "z"}));
  EXPECT_EQ(saved["z"], nlohmann::ordered_json::parse("[1]"));
  const DWORD attributes = GetFileAttributesW(file().c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U) << attributes;
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));

  // And once more over the file the first save made.
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

// Access rights set on the file itself stay with it: the new file gets them
// before it takes the name.
TEST_F(WindowsSettingsFileTest, SaveKeepsTheFilesAccessRights) {
  write_file(file(), kOldText);
  const std::wstring before = dacl_text(file());
  // Protected (nothing inherited) and unlike anything a new file gets:
  // everyone may read, the owner may do anything.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  const BOOL set = SetFileSecurityW(file().c_str(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_TRUE(set) << GetLastError();
  const std::wstring own = dacl_text(file());
  if (own.empty() || own == before) {
    GTEST_SKIP() << "this file system keeps no access rights of a file's own";
  }
  // A file made in the directory has other rights.
  write_file(tmp_.path() / "fresh", "{}");
  ASSERT_NE(dacl_text(tmp_.path() / "fresh"), own);
  fs::remove(tmp_.path() / "fresh");

  ASSERT_FALSE(save_sync_settings(failing_record()));
  EXPECT_EQ(load_sync_settings(), failing_record());
  EXPECT_EQ(dacl_text(file()), own);
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(WindowsSettingsFileTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  write_file(file(), kOldText);
  {
    // Another program has the file open and shares neither writing nor
    // deleting: the rename over it cannot happen.
    const HANDLE held = CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::error_code ec = save_sync_settings(failing_record());
    CloseHandle(held);
    EXPECT_TRUE(ec);
  }
  EXPECT_EQ(read_file(file()), kOldText);
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(WindowsSettingsFileTest, SaveWhileAnotherProgramHasTheFileOpen) {
  struct Case {
    const char* name;
    DWORD share;
    bool saved;
  };
  const Case cases[] = {
      // As the store itself reads it: the file is replaced.
      {"read, write and delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       true},
      // No replace can happen, but the bytes can be written in place.
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      // Neither: the save fails and the old bytes stay.
      {"read sharing", FILE_SHARE_READ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), kOldText);
    const HANDLE held = CreateFileW(file().c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    const std::error_code ec = save_sync_settings(failing_record());
    // The holder still reads the whole old or the whole new text.
    char buffer[4096];
    DWORD got = 0;
    const BOOL read = ReadFile(held, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(held);
    ASSERT_TRUE(read);
    const std::string seen(buffer, got);
    if (c.saved) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(load_sync_settings(), failing_record());
      const auto saved = nlohmann::ordered_json::parse(read_file(file()));
      EXPECT_EQ(saved["theme"], "dark");
      EXPECT_TRUE(seen == kOldText || seen == read_file(file())) << seen;
    } else {
      EXPECT_TRUE(ec);
      EXPECT_EQ(read_file(file()), kOldText);
      EXPECT_EQ(seen, kOldText);
    }
    EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}));
  }
}

// Another program holding settings.json while a save runs (the stand-in's
// "hold-file"): whatever it does, the file ends as the old text or the new
// one whole (an in-place write may leave spaces after it, which JSON
// allows), "theme" stays, no temporary file is left, and the result says
// which of the two the file holds.
TEST_F(WindowsSettingsFileTest, SaveBesideAHolderEndsWithTheOldOrTheNewTextWhole) {
  // Old texts shorter and longer than what a save writes: a longer one must
  // be cut, which a mapped view refuses.
  const std::string short_old = kOldText;
  const std::string long_old = std::string(kOldText) + std::string(2000, ' ');
  const auto saved_text = [this](const std::string& old) {
    write_file(file(), old);
    EXPECT_FALSE(save_sync_settings(failing_record()));
    return read_file(file());
  };
  const std::string short_new = saved_text(short_old);
  const std::string long_new = saved_text(long_old);
  ASSERT_EQ(short_new, long_new) << "white space is not kept";
  ASSERT_LT(long_new.size(), long_old.size());
  ASSERT_GT(short_new.size(), short_old.size());

  struct Case {
    const char* name;
    const std::string* old;
    const char* share;
    bool map;
    int hold_ms;
    bool saved;
  };
  const Case cases[] = {
      {"read, write and delete sharing", &short_old, "rwd", false, 500, true},
      {"a mapped view, the new text longer", &short_old, "rw", true, 500, true},
      {"a mapped view, the new text shorter", &long_old, "rw", true, 500, true},
      // Cannot be read now: not damaged, never moved aside.
      {"delete sharing alone", &short_old, "d", false, 1000, false},
      {"no sharing, let go after 50 ms", &short_old, "none", false, 50, true},
      {"no sharing, let go after 2 s", &short_old, "none", false, 2000, false},
  };
  const zem::testing::TempDir elsewhere;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file(), *c.old);
    const fs::path ready = elsewhere.path() / "ready";
    fs::remove(ready);
    auto started = platform::Process::spawn(
        zem::testing::stand_in_program(),
        {"hold-file", platform::path_to_utf8_lossy(file()), c.share, c.map ? "1" : "0",
         std::to_string(c.hold_ms), platform::path_to_utf8_lossy(ready)},
        platform::SpawnOptions{platform::StdinMode::kNullDevice, platform::OutputMode::kDiscard});
    ASSERT_TRUE(std::holds_alternative<platform::Process>(started));
    platform::Process& holder = std::get<platform::Process>(started);
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) Sleep(5);
    ASSERT_TRUE(fs::exists(ready)) << "the holder did not start";

    const std::error_code error = save_sync_settings(failing_record());
    auto status = holder.reap();
    ASSERT_TRUE(std::holds_alternative<int>(status));
    EXPECT_EQ(std::get<int>(status), 0) << "the holder failed";

    std::string text = read_file(file());
    const std::size_t end = text.find_last_not_of(' ');
    const std::string spaces = text.substr(end + 1);
    text.resize(end + 1);
    if (c.saved) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(text, short_new) << "not the new text whole";
      EXPECT_EQ(load_sync_settings(), failing_record());
    } else {
      EXPECT_EQ(error, platform::os_error(ERROR_SHARING_VIOLATION)) << error.message();
      EXPECT_TRUE(text + spaces == *c.old) << "the old text changed";
      EXPECT_EQ(load_sync_settings().state, SyncState::kEnabled);
    }
    EXPECT_TRUE(spaces.size() <= 2000) << spaces.size();
    const auto document = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(document["theme"], "dark");
    EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"settings.json", "settings.json.lock"}))
        << "a temporary file or a copy is left";
  }
}

}  // namespace
}  // namespace zem::settings_store
