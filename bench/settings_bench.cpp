// load_sync_settings + save_sync_settings on a large settings.json against
// nlohmann parsing and rendering the same file alone, at five sizes; and on
// a file whose member names collide under std::hash against one whose names
// do not.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "settings_store/colliding_names_testing.h"
#include "zem/settings_store/settings_document.h"

namespace zem::bench {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Size {
  std::size_t bytes;
  std::size_t members;
};

// About 210 bytes a member (a bare one renders to about 150), as in a
// settings file of many small entries.
constexpr Size kSizes[] = {
    {10 * 1024, 50},
    {100 * 1024, 500},
    {1024 * 1024, 5'000},
    {10 * 1024 * 1024, 50'000},
    {50 * 1024 * 1024, 250'000},
};

Json member_value(std::size_t i, std::size_t label_length) {
  Json value = Json::object();
  std::string label = "entry " + std::to_string(i) + " ";
  label.resize(std::max(label.size(), label_length), 'a' + static_cast<char>(i % 26));
  value["label"] = std::move(label);
  value["count"] = i;
  value["ratio"] = static_cast<double>(i) / 7.0;
  value["flags"] = Json::array({i % 2 == 0, nullptr});
  return value;
}

// The settings text with `size.members` other members and a "sync" record,
// rendered as the store renders it, within a few bytes of `size.bytes`.
std::string make_settings(const Size& size) {
  const auto render = [&](std::size_t label_length) {
    Json document = Json::object();
    // Appended to the member vector directly: ordered_json's own insertion
    // looks every name up first, which is quadratic in the member count.
    auto& members = document.get_ref<Json::object_t&>();
    members.reserve(size.members + 1);
    for (std::size_t i = 0; i < size.members; ++i) {
      members.emplace_back("member_" + std::to_string(i), member_value(i, label_length));
    }
    members.emplace_back("sync", Json::object({{"state", "enabled"}, {"consecutive_failures", 0}}));
    return document.dump(2);
  };
  // Label lengths (not added bytes): corrected once for the labels that
  // were longer than asked already.
  std::size_t label_length = 0;
  std::string text = render(label_length);
  for (int round = 0; round < 2 && text.size() < size.bytes; ++round) {
    label_length += (size.bytes - text.size()) / size.members;
    text = render(label_length);
  }
  // The row is labelled with the size: it must be that size.
  if (text.size() > size.bytes || text.size() < size.bytes - size.bytes / 100) {
    throw std::runtime_error("settings text of " + std::to_string(text.size()) + " bytes");
  }
  return text;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.native());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.native());
}

void settings_load_save(benchmark::State& state) {
  const Size size = kSizes[static_cast<std::size_t>(state.range(0))];
  const std::string id = std::string(kRowSettingsSizePrefix) + std::to_string(size.bytes);
  try {
    // Each size in a home of its own: the product and the baseline both
    // rewrite the file in place of itself, so it keeps its content.
    const fs::path home = setup().scratch / ("settings-" + std::to_string(size.bytes));
    fs::create_directories(home);
    const fs::path file = home / "settings.json";
    write_all(file, make_settings(size));
    const ScopedEnv env("ZEM_HOME", home.native());
    if (settings_store::settings_path() != file) throw std::runtime_error("unexpected home");

    run_paired(
        state, id,
        [] {
          const settings_store::SyncSettings record = settings_store::load_sync_settings();
          if (record.state != settings_store::SyncState::kEnabled) {
            throw std::runtime_error("load_sync_settings did not read the record");
          }
          if (const std::error_code ec = settings_store::save_sync_settings(record)) {
            throw std::runtime_error("save_sync_settings failed: " + ec.message());
          }
        },
        [&] {
          // What the two calls do, with nothing but the library: load (read,
          // parse, find) and save (read, parse, replace, render, write).
          // nlohmann::json, whose objects are sorted maps: ordered_json's own
          // parser looks every member name up linearly, which makes it
          // quadratic in the member count and no fair baseline.
          const nlohmann::json loaded = nlohmann::json::parse(read_all(file));
          const nlohmann::json record = loaded.at("sync");
          nlohmann::json document = nlohmann::json::parse(read_all(file));
          document["sync"] = record;
          write_all(file, document.dump(2));
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size.bytes));
  } catch (const std::exception& e) {
    fail(state, id, e.what());
  }
}

// The same calls on a file of 100,000 members whose names share one
// std::hash (what a file made to slow the reader down would hold), against
// the same file with ordinary names of the same length.
void settings_colliding_names(benchmark::State& state) {
  const std::string id(kRowSettingsColliding);
  try {
    constexpr std::size_t kMembers = 100'000;
    const std::vector<std::string> colliding = testing::names_with_one_hash(kMembers);
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < kMembers; ++i) {
      std::string name = "member_" + std::to_string(i) + "_";
      name.resize(colliding.front().size(), 'a');
      ordinary.push_back(std::move(name));
    }
    const auto make_home = [](const std::string& label, const std::vector<std::string>& names) {
      Json document = Json::object();
      // Appended directly: ordered_json's own insertion looks each name up.
      auto& members = document.get_ref<Json::object_t&>();
      members.reserve(names.size() + 1);
      for (std::size_t i = 0; i < names.size(); ++i) members.emplace_back(names[i], i);
      members.emplace_back("sync", Json::object({{"state", "enabled"}}));
      const fs::path home = setup().scratch / ("settings-names-" + label);
      fs::create_directories(home);
      write_all(home / "settings.json", document.dump(2));
      return home;
    };
    const fs::path colliding_home = make_home("colliding", colliding);
    const fs::path ordinary_home = make_home("ordinary", ordinary);
    const auto load_save = [](const fs::path& home) {
      const ScopedEnv env("ZEM_HOME", home.native());
      const settings_store::SyncSettings record = settings_store::load_sync_settings();
      if (record.state != settings_store::SyncState::kEnabled) {
        throw std::runtime_error("load_sync_settings did not read the record");
      }
      if (const std::error_code ec = settings_store::save_sync_settings(record)) {
        throw std::runtime_error("save_sync_settings failed: " + ec.message());
      }
    };
    run_paired(
        state, id, [&] { load_save(colliding_home); }, [&] { load_save(ordinary_home); });
  } catch (const std::exception& e) {
    fail(state, id, e.what());
  }
}

}  // namespace

void register_settings_benchmarks() {
  const bool quick = setup().quick;
  // Fewer runs of the larger files: the 10 MiB one takes a good part of a
  // second per pair, the 50 MiB one several.
  constexpr int kIterations[] = {80, 40, 20, 8, 4};
  static_assert(std::size(kIterations) == std::size(kSizes));
  for (int i = 0; i < static_cast<int>(std::size(kSizes)); ++i) {
    benchmark::RegisterBenchmark("settings/load_save_vs_nlohmann", settings_load_save)
        ->Arg(i)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(quick ? 2 : kIterations[i])
        ->Repetitions(quick ? 1 : 5);
  }
  benchmark::RegisterBenchmark("settings/colliding_names_vs_ordinary", settings_colliding_names)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 2 : 20)
      ->Repetitions(quick ? 1 : 5);
}

}  // namespace zem::bench
