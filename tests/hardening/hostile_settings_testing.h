// The fixture and records shared by the hostile-settings suites.
#ifndef ZEM_TESTS_HARDENING_HOSTILE_SETTINGS_TESTING_H_
#define ZEM_TESTS_HARDENING_HOSTILE_SETTINGS_TESTING_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files_testing.h"
#include "common/printers_testing.h"
#include "common/settings_store/json_reader.h"
#include "common/sync_fixtures.h"
#include "hardening/hardening_testing.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"

namespace zem::settings_store::hostile {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Snapshot = std::map<std::string, std::string>;
using zem::hardening::snapshot;
using zem::testing::read_file;
using zem::testing::write_file;

// The members other than "sync" of the object in `text`, in order, each
// with its value as a save writes it.
inline std::vector<std::pair<std::string, std::string>> other_members(const std::string& text) {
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
inline constexpr std::string_view kStoredSync =
    R"("sync": {"state": "enabled", "recovered_aborts": 7})";

inline SyncSettings stored_record() {
  SyncSettings record;
  record.state = SyncState::kEnabled;
  record.recovered_aborts = 7;
  return record;
}

// What every save stores: no field at its default value.
inline SyncSettings saved_record() {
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

}  // namespace zem::settings_store::hostile

#endif  // ZEM_TESTS_HARDENING_HOSTILE_SETTINGS_TESTING_H_
