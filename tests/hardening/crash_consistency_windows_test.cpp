// A save killed (TerminateProcess) at any moment, beside a reader that
// loads in a loop: settings.json is always there and whole, the reader never
// gets the default record while a record is stored, and a killed save
// leaves at most its own temporary file, which the next save removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/settings_store/json_reader.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings_json.h"

#ifndef ZEM_SETTINGS_SAVE_LOOP
#error "ZEM_SETTINGS_SAVE_LOOP must name the settings_save_loop executable"
#endif

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using zem::testing::read_file;
using zem::testing::write_file;

constexpr int kKills = 40;

TEST(CrashConsistencyWindows, KilledSavesBesideAReaderLeaveTheOldOrTheNewDocument) {
  const auto lock = zem::testing::lock_tests();
  const zem::testing::TempDir temp;
  const fs::path home_dir = temp.path() / "home";
  fs::create_directories(home_dir);
  const zem::testing::HomeGuard guard(home_dir);
  const fs::path file = home_dir / "settings.json";

  std::string big;
  for (int i = 0; big.size() < 32 * 1024; ++i) big += "line " + std::to_string(i) + " \xC3\xA9\n";
  SyncSettings start;
  start.state = SyncState::kEnabled;
  Json initial = Json::object();
  initial["before"] = big;
  initial["sync"] = encode_sync_settings(start);
  initial["after"] = Json::parse(R"({"list": [1, 2.5, "x"]})");
  write_file(file, initial.dump(2));

  // The reader: loads all the time, with a pause of a millisecond or so
  // that lets a rename find the file free (MoveFileExW, unlike a rename with
  // POSIX semantics, is refused while any program has the file open).
  std::atomic<bool> reading{true};
  std::atomic<int> loads{0};
  std::atomic<int> defaults{0};
  std::atomic<int> absent{0};
  std::thread reader([&] {
    while (reading.load()) {
      const platform::FileRead read = platform::read_regular_file(file, 1 << 20);
      if (read.status == platform::FileRead::Status::kAbsent) absent.fetch_add(1);
      if (load_sync_settings().state != SyncState::kEnabled) defaults.fetch_add(1);
      loads.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct StopReader {
    std::atomic<bool>& reading;
    std::thread& reader;
    ~StopReader() {
      reading.store(false);
      reader.join();
    }
  } stop_reader{reading, reader};

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  std::uint32_t last_count = 0;
  int temporary_files = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const fs::path ready = temp.path() / ("ready-" + std::to_string(round));
    auto spawned = platform::Process::spawn(
        fs::path(ZEM_SETTINGS_SAVE_LOOP), {platform::path_to_utf8_lossy(ready)},
        platform::SpawnOptions{platform::StdinMode::kNullDevice, platform::OutputMode::kDiscard});
    ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
    platform::Process& writer = std::get<platform::Process>(spawned);
    // Its first save is complete: the kill meets it at work.
    ASSERT_TRUE(zem::testing::appears_within(ready, 30s)) << "the writer did not save";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    writer.terminate(/*graceful=*/false);
    const auto status = writer.reap();
    ASSERT_TRUE(std::holds_alternative<int>(status));
    ASSERT_EQ(std::get<int>(status), 1) << "the writer ended by itself: 3 means it loaded a "
                                           "record it had not written, 2 a failed save";

    const std::optional<Json> document = internal::read_json(read_file(file));
    ASSERT_TRUE(document && document->is_object()) << "settings.json is no JSON object";
    ASSERT_EQ(document->size(), 3U);
    EXPECT_TRUE(document->at("before") == big) << "\"before\" changed";
    auto record = decode_sync_settings(document->at("sync"));
    ASSERT_TRUE(record.has_value()) << record.error().description;
    EXPECT_EQ(record.value().state, SyncState::kEnabled);
    EXPECT_GT(record.value().consecutive_failures, last_count);
    last_count = record.value().consecutive_failures;

    int left = 0;
    for (const auto& entry : fs::directory_iterator(home_dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "settings.json" || name == "settings.json.lock") continue;
      EXPECT_EQ(name.rfind("settings.json.tmp-", 0), 0U) << name << ": not a save's own file";
      ++left;
    }
    // The killed save's own, at most: each writer's first save removed the
    // one of the kill before.
    EXPECT_LE(left, 1);
    temporary_files += left;
    if (::testing::Test::HasFatalFailure()) return;
  }
  reading.store(false);
  EXPECT_GT(loads.load(), kKills);
  EXPECT_EQ(absent.load(), 0) << "a load found no settings.json";
  EXPECT_EQ(defaults.load(), 0) << "a load gave the default record while a record was stored";

  // A save of a process that runs removes what the last kill left.
  ASSERT_FALSE(save_sync_settings(load_sync_settings()));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  std::printf("%d kills, %u completed saves, %d loads, %d temporary files left by kills\n", kKills,
              last_count, loads.load(), temporary_files);
}

}  // namespace
}  // namespace zem::settings_store
