#include "common/sync/recovery/state_format.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/platform.h"

namespace zem::sync::internal::state {

namespace {
using json = nlohmann::json;
// Far more than any record: a few entries of a few hundred bytes.
constexpr std::uintmax_t kMaxStateBytes = std::uintmax_t{1} << 20;
// The boot time the system reports can move by a second or so.
constexpr std::chrono::seconds kBootTimeSlack{5};
}  // namespace

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point from_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(ms)));
}

json read(const std::filesystem::path& file) {
  const platform::FileRead read = platform::read_regular_file(file, kMaxStateBytes);
  if (read.status != platform::FileRead::Status::kOk) return json::object();
  json doc = json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || get_i64(doc, "format") != kFormat) return json::object();
  return doc;
}

bool from_this_boot(const json& doc) {
  if (doc.empty()) return true;
  const std::optional<std::string> written_boot = get_string(doc, "boot_id");
  const std::string boot = platform::boot_id();
  if (written_boot && !written_boot->empty() && !boot.empty()) return *written_boot == boot;
  const std::optional<std::int64_t> written = get_i64(doc, "written_ms");
  const auto booted = platform::boot_time();
  if (!written || !booted) return true;
  return from_ms(*written) + kBootTimeSlack >= *booted;
}

const json* work_tree_entry(const json& doc, const std::string& key) {
  const auto trees = doc.find("work_trees");
  if (trees == doc.end() || !trees->is_object()) return nullptr;
  const auto entry = trees->find(key);
  if (entry == trees->end() || !entry->is_object()) return nullptr;
  return &*entry;
}

json& work_tree_entry_for_write(json& doc, const std::string& key) {
  json& trees = doc["work_trees"];
  if (!trees.is_object()) trees = json::object();
  json& entry = trees[key];
  if (!entry.is_object()) entry = json::object();
  return entry;
}

std::optional<std::string> get_string(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> get_i64(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::uint64_t> get_u64(const json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace zem::sync::internal::state
