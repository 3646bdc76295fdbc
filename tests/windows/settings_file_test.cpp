// Saving settings.json on Windows: the new text reaches the file by a rename
// over the old one (MoveFileExW), which keeps the old file whole when the
// rename cannot happen and leaves no temporary file either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/settings_store/settings_document.h"
#include "common/settings_store/sync_settings.h"
#include "common/sync_fixtures.h"
#include "windows/windows_test_support.h"

namespace zem::settings_store {

inline void PrintTo(const SyncSettings& settings, std::ostream* os) {
  *os << encode_sync_settings(settings).dump();
}

namespace {

namespace fs = std::filesystem;
using windows_test::entries;
using windows_test::read_file;
using windows_test::write_file;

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

  void SetUp() override { guard_ = std::make_unique<zem::testing::HomeGuard>(tmp_.path()); }
  void TearDown() override { guard_.reset(); }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir tmp_;
  // Held by pointer: its destructor may throw, a fixture's may not.
  std::unique_ptr<zem::testing::HomeGuard> guard_;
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

}  // namespace
}  // namespace zem::settings_store
