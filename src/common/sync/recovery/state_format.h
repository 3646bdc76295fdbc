// The state file's form: a JSON object, read leniently (anything unreadable
// or of another format is an empty record). The file holds two slots, each a
// header line (sequence number, slot size, length and hash of what follows)
// and the JSON text; a write goes in place into the slot that does not hold
// the newest record, so a reader, or a kill in the middle of a write, always
// finds the previous record whole beside a torn one. (A rename over the old
// file would do the same at many times the cost on some file systems.)
// Private to the recovery.
#ifndef ZEM_SYNC_RECOVERY_STATE_FORMAT_H_
#define ZEM_SYNC_RECOVERY_STATE_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zem::sync::internal::state {

inline constexpr int kFormat = 1;

std::int64_t to_ms(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_ms(std::int64_t ms);

// Where the newest record lies in its file, for the next write.
struct Placement {
  std::uint64_t sequence = 0;
  int slot = -1;  // -1: no record yet
  std::uint64_t slot_size = 0;
};

// The record at `file`: an empty object when it is absent, unreadable, not
// JSON, or of another format.
nlohmann::json read(const std::filesystem::path& file, Placement* placement = nullptr);

// Writes `doc` as the newest record, in the slot after `placement` (which it
// updates); a record too large for the slots rewrites the file with larger
// ones.
std::error_code write(const std::filesystem::path& file, const nlohmann::json& doc,
                      Placement& placement);

// True unless the record says it was written before the system's last boot.
bool from_this_boot(const nlohmann::json& doc);

// The entry of the work tree `key`, or null.
const nlohmann::json* work_tree_entry(const nlohmann::json& doc, const std::string& key);
// The same, made when missing.
nlohmann::json& work_tree_entry_for_write(nlohmann::json& doc, const std::string& key);

std::optional<std::string> get_string(const nlohmann::json& j, std::string_view key);
std::optional<std::int64_t> get_i64(const nlohmann::json& j, std::string_view key);
std::optional<std::uint64_t> get_u64(const nlohmann::json& j, std::string_view key);

}  // namespace zem::sync::internal::state

#endif  // ZEM_SYNC_RECOVERY_STATE_FORMAT_H_
