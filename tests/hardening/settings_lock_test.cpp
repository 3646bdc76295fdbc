// Changes of settings.json from several processes and threads at once: each
// update of the record is kept, a holder that dies lets the next change go
// on at once, and one that hangs makes changes fail without touching the
// file. The other processes are settings_lock_child.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/printers_testing.h"
#include "common/settings_store/json_reader.h"
#include "common/sync_fixtures.h"
#include "hardening/hardening_testing.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"

#ifndef ZEM_SETTINGS_LOCK_CHILD
#error "ZEM_SETTINGS_LOCK_CHILD must name the settings_lock_child executable"
#endif

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zem::hardening::snapshot;
using zem::testing::read_file;
using zem::testing::write_file;

constexpr const char* kStart =
    R"({"theme": "dark", "sync": {"state": "enabled", "recovered_aborts": 0}, "z": [1]})";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class SettingsLockTest : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_.path(); }
  fs::path file() const { return home() / "settings.json"; }

  static platform::Process start_child(const std::vector<std::string>& args) {
    auto spawned = platform::Process::spawn(
        fs::path(ZEM_SETTINGS_LOCK_CHILD), args,
        platform::SpawnOptions{platform::StdinMode::kNullDevice, platform::OutputMode::kPipe});
    if (auto* error = std::get_if<std::error_code>(&spawned)) {
      throw std::runtime_error("cannot start settings_lock_child: " + error->message());
    }
    return std::get<platform::Process>(std::move(spawned));
  }

  // A child holding the settings lock for `hold` from when this returns.
  // Its signal lies outside the home, whose contents the tests compare: on
  // Windows the holder may still have the file open when it is seen, and a
  // removal would only mark it for deletion.
  platform::Process start_holder(std::chrono::milliseconds hold) const {
    const fs::path ready = signals_.path() / "holder-ready";
    platform::Process holder =
        start_child({"hold", platform::path_to_utf8_lossy(ready), std::to_string(hold.count())});
    if (!zem::testing::appears_within(ready, 20s)) {
      throw std::runtime_error("the holder did not take the lock");
    }
    return holder;
  }

  // The child's exit status, with its standard error in the message.
  static int finish(platform::Process& child, std::string* err) {
    auto output = child.collect_output(Clock::now() + 120s);
    if (auto* got = std::get_if<platform::CollectedOutput>(&output)) *err = got->stderr_bytes;
    auto status = child.reap();
    return std::holds_alternative<int>(status) ? std::get<int>(status) : -1;
  }

  // "theme" and "z" as the start file has them.
  void expect_other_members_kept() const {
    const std::string text = read_file(file());
    const auto document = internal::read_json(text);
    ASSERT_TRUE(document && document->is_object()) << text;
    EXPECT_EQ(document->value("theme", ""), "dark");
    EXPECT_EQ(document->at("z"), nlohmann::ordered_json::array({1}));
  }

  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  zem::testing::TempDir tmp_;
  zem::testing::TempDir signals_;
  zem::testing::HomeGuard guard_{tmp_.path()};
};

TEST_F(SettingsLockTest, EveryUpdateOfEveryProcessAndThreadIsKept) {
  write_file(file(), kStart);
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kUpdates = 40;
  std::vector<platform::Process> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(start_child({"update", std::to_string(kUpdates)}));
  }
  std::vector<std::future<int>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::async(std::launch::async, [] {
      int failed = 0;
      for (int u = 0; u < kUpdates; ++u) {
        if (update_sync_settings([](SyncSettings& record) {
              ++record.recovered_aborts;
              ++record.consecutive_failures;
            })) {
          ++failed;
        }
      }
      return failed;
    }));
  }
  for (platform::Process& child : children) {
    std::string err;
    EXPECT_EQ(finish(child, &err), 0) << err;
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), 0) << "updates of this process failed";

  const SyncSettings record = load_sync_settings();
  const auto total = static_cast<std::uint32_t>((kProcesses + kThreads) * kUpdates);
  EXPECT_EQ(record.recovered_aborts, total);
  EXPECT_EQ(record.consecutive_failures, total);
  EXPECT_EQ(record.state, SyncState::kEnabled);
  expect_other_members_kept();
  EXPECT_EQ(zem::testing::entries(home()),
            (std::set<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsLockTest, AKilledHolderLetsTheNextChangeGoOnAtOnce) {
  write_file(file(), kStart);
  platform::Process holder = start_holder(60s);
  holder.terminate(false);
  auto status = holder.reap();
  ASSERT_TRUE(std::holds_alternative<int>(status));
  EXPECT_NE(std::get<int>(status), 0);

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(update_sync_settings([](SyncSettings& record) { record.recovered_aborts = 9; }));
  EXPECT_LT(seconds_since(start), 1.0) << "the update waited for a dead holder";
  EXPECT_EQ(load_sync_settings().recovered_aborts, 9U);
  expect_other_members_kept();
}

TEST_F(SettingsLockTest, AHangingHolderMakesChangesFailAndLeavesTheFile) {
  write_file(file(), kStart);
  platform::Process holder = start_holder(120s);
  const auto before = snapshot(home());

  // A load takes no lock.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(load_sync_settings().state, SyncState::kEnabled);
  EXPECT_LT(seconds_since(start), 1.0);

  // An update and a save at the same time, each after its whole wait.
  start = Clock::now();
  auto updated = std::async(std::launch::async, [] {
    bool called = false;
    const std::error_code error = update_sync_settings([&called](SyncSettings&) { called = true; });
    EXPECT_FALSE(called) << "the change ran without the lock";
    return error;
  });
  auto saved = std::async(std::launch::async, [] { return save_sync_settings(SyncSettings{}); });
  for (auto* result : {&updated, &saved}) {
    const std::error_code error = result->get();
    EXPECT_EQ(error, std::errc::timed_out) << error.message();
    EXPECT_NE(error.message().find("settings.json.lock"), std::string::npos) << error.message();
  }
  const double waited = seconds_since(start);
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 30.0);
  EXPECT_EQ(snapshot(home()), before) << "a change that timed out changed something";
  EXPECT_EQ(read_file(file()), kStart);

  holder.terminate(false);
  (void)holder.reap();
  EXPECT_FALSE(save_sync_settings(SyncSettings{}));
}

// Where no lock can be had at all, changes go on without one.
// A stop ends the wait for a holder at once: nothing changes, and the error
// says that the stop ended it (a wait that ran out says timed_out).
TEST_F(SettingsLockTest, AStopEndsTheWaitForAHolder) {
  write_file(file(), kStart);
  platform::Process holder = start_holder(120s);
  bool changed = false;
  const auto change = [&changed](SyncSettings& record) {
    changed = true;
    ++record.recovered_aborts;
  };
  std::stop_source stopped_before;
  stopped_before.request_stop();
  EXPECT_EQ(update_sync_settings(change, stopped_before.get_token()),
            std::errc::operation_canceled);

  std::stop_source stop;
  std::optional<std::error_code> result;
  std::thread waiter([&] { result = update_sync_settings(change, stop.get_token()); });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::errc::operation_canceled) << result->message();
  EXPECT_FALSE(changed);
  EXPECT_EQ(read_file(file()), kStart);
  holder.terminate(false);
  (void)holder.reap();
}

TEST_F(SettingsLockTest, NoLockToBeHad) {
  write_file(file(), kStart);
  fs::create_directory(home() / "settings.json.lock");
  EXPECT_FALSE(update_sync_settings([](SyncSettings& record) { record.recovered_aborts = 3; }));
  EXPECT_FALSE(save_sync_settings(load_sync_settings()));
  EXPECT_EQ(load_sync_settings().recovered_aborts, 3U);
  expect_other_members_kept();
  EXPECT_TRUE(fs::is_directory(home() / "settings.json.lock"));
}

// A change that throws saves nothing and lets go of the lock.
TEST_F(SettingsLockTest, AChangeThatThrows) {
  write_file(file(), kStart);
  EXPECT_THROW(
      (void)update_sync_settings([](SyncSettings&) { throw std::runtime_error("changed mind"); }),
      std::runtime_error);
  EXPECT_EQ(read_file(file()), kStart);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(update_sync_settings([](SyncSettings& record) { record.recovered_aborts = 1; }));
  EXPECT_LT(seconds_since(start), 1.0);
}

}  // namespace
}  // namespace zem::settings_store
