// Saving settings.json on Windows: the new text reaches the file by a
// replace of the old one (ReplaceFileW), or in place while another program
// holds it so that no replace can happen, and leaves no temporary file
// either way.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/files_testing.h"
#include "common/printers_testing.h"
#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/sync_fixtures.h"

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

  ASSERT_FALSE(save_sync_settings(failing_record()));
  EXPECT_EQ(load_sync_settings(), failing_record());
  const auto saved = nlohmann::ordered_json::parse(read_file(file()));
  std::vector<std::string> members;
  for (const auto& member : saved.items()) members.push_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"theme", "sync", "z"}));
  EXPECT_EQ(saved["z"], nlohmann::ordered_json::parse("[1]"));
  const DWORD attributes = GetFileAttributesW(file().c_str());
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U) << attributes;
  EXPECT_EQ(entries(tmp_.path()), std::set<std::string>{"settings.json"});

  // And once more over the file the first save made.
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(entries(tmp_.path()), std::set<std::string>{"settings.json"});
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
  EXPECT_EQ(entries(tmp_.path()), std::set<std::string>{"settings.json"});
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
    EXPECT_EQ(entries(tmp_.path()), std::set<std::string>{"settings.json"});
  }
}

}  // namespace
}  // namespace zem::settings_store
