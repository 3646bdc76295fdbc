/*
 * Keeps a JSON record in a file of two slots, so that one write cannot spoil the newest record.
 * read() checks the slots by length and hash, takes the one with the higher sequence number and
 * notes its place in a Placement. write() uses that Placement to aim at the other slot and moves
 * it on, so a writer reads first and carries the same Placement through its writes. The remaining
 * functions judge whether a record is from this boot and fetch typed values from it, treating a
 * wrong type like a missing key.
 */
#include "common/sync/recovery/state_format.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/platform/platform.h"

namespace zem::sync::internal::state {

namespace {
using json = nlohmann::json;
// Far more than any record: a few entries of a few hundred bytes.
constexpr std::uintmax_t kMaxStateBytes = std::uintmax_t{1} << 20;
// The boot time the system reports can move by a second or so.
constexpr std::chrono::seconds kBootTimeSlack{5};
}  // namespace

// Drops what is finer than a millisecond, so a time taken through to_ms() and from_ms() can come
// back slightly earlier.
std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point from_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(ms)));
}

namespace {

constexpr std::string_view kMagic = "zem-sync-state";
constexpr std::uint64_t kDefaultSlotSize = 4096;
// A header line: magic, sequence, slot size, length and hash, in decimal and
// hexadecimal, well under this.
constexpr std::size_t kHeaderRoom = 96;

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // Without the cast, bytes above 127 would be sign-extended where char is signed, and the hash
    // would differ between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// True only when the whole text is one number in range: "12x", "-1" and an empty text fail. `*out`
// may have been changed even then, so it is used only after true.
bool number(std::string_view text, int base, std::uint64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

struct Slot {
  std::uint64_t sequence = 0;
  std::uint64_t slot_size = 0;
  json doc;
};

// The slot that begins at `offset` of `bytes`, when it is whole.
std::optional<Slot> slot_at(std::string_view bytes, std::uint64_t offset) {
  // substr() throws when the offset lies beyond the end, and a file with just its first slot is
  // normal.
  if (offset >= bytes.size()) return std::nullopt;
  std::string_view rest = bytes.substr(offset);
  const std::size_t lf = rest.find('\n');
  // Also when there is no line feed at all (npos).
  if (lf > kHeaderRoom) return std::nullopt;
  // "<magic> <sequence> <slot size> <length> <hash in hex>"
  std::string_view header = rest.substr(0, lf);
  std::string_view fields[5];
  // Missing fields come out empty and fail number(). Text left over after the fifth keeps `header`
  // non-empty, which is refused below.
  for (std::string_view& field : fields) {
    const std::size_t space = header.find(' ');
    field = header.substr(0, space);
    header = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
  }
  std::uint64_t sequence = 0;
  std::uint64_t slot_size = 0;
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  if (fields[0] != kMagic || !header.empty() || !number(fields[1], 10, &sequence) ||
      !number(fields[2], 10, &slot_size) || !number(fields[3], 10, &length) ||
      !number(fields[4], 16, &hash)) {
    return std::nullopt;
  }
  // The first test bounds `length` by the bytes really there, so the sum in the second cannot
  // overflow. With the line feed at 50 and slots of 4096, a length of 4045 just fits and 4046 is
  // refused.
  if (length > rest.size() - lf - 1 || length + lf + 1 > slot_size) return std::nullopt;
  const std::string_view text = rest.substr(lf + 1, length);
  if (fnv1a(text) != hash) return std::nullopt;  // torn: a write was cut short
  // Text that does not parse gives a discarded value instead of an exception, and that is not an
  // object either.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return Slot{sequence, slot_size, std::move(doc)};
}

std::string slot_text(const std::string& text, std::uint64_t sequence, std::uint64_t slot_size) {
  // The longest header is 14 bytes of magic, three numbers of 20 digits, 16 digits of hash, four
  // spaces and the line feed: 95 bytes, and the terminating zero still fits.
  char header[kHeaderRoom + 1];
  std::snprintf(
      header, sizeof header, "%s %llu %llu %llu %016llx\n", kMagic.data(),
      static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(slot_size),
      static_cast<unsigned long long>(text.size()), static_cast<unsigned long long>(fnv1a(text)));
  return header + text + "\n";
}

}  // namespace

json read(const std::filesystem::path& file, Placement* placement) {
  const platform::FileRead read = platform::read_regular_file(file, kMaxStateBytes);
  // Reset before the first return: after a failed read the slot is -1, and the next write makes
  // the file anew.
  if (placement != nullptr) *placement = Placement{};
  if (read.status != platform::FileRead::Status::kOk) return json::object();
  const std::string_view bytes = read.bytes;
  std::optional<Slot> first = slot_at(bytes, 0);
  std::optional<Slot> second;
  if (first) {
    // The first slot's header says how large the slots are, and so where the second begins.
    second = slot_at(bytes, first->slot_size);
  } else {
    // The first slot torn: the second lies at one of the sizes a file has.
    for (std::uint64_t size = kDefaultSlotSize; size < bytes.size() && !second; size *= 2) {
      // write() only ever doubles the default size, so 4096, 8192, 16384 and so on are tried. A
      // slot whose header names another size than its offset is not taken.
      second = slot_at(bytes, size);
      if (second && second->slot_size != size) second.reset();
    }
  }
  const bool take_second = second && (!first || second->sequence > first->sequence);
  std::optional<Slot>& newest = take_second ? second : first;
  // A newest record of another format gives an empty one; the older slot is not used in its place.
  if (!newest || get_i64(newest->doc, "format") != kFormat) return json::object();
  if (placement != nullptr) {
    *placement = Placement{newest->sequence, take_second ? 1 : 0, newest->slot_size};
  }
  return std::move(newest->doc);
}

std::error_code write(const std::filesystem::path& file, const json& doc, Placement& placement) {
  const std::string text = doc.dump(1);
  const std::uint64_t sequence = placement.sequence + 1;
  std::uint64_t slot_size = placement.slot_size == 0 ? kDefaultSlotSize : placement.slot_size;
  // The room counts the full header allowance and the closing line feed, so a text of up to 3999
  // bytes goes into a slot of 4096. A longer one in slot 0 would run into slot 1.
  if (placement.slot >= 0 && text.size() + kHeaderRoom + 1 <= slot_size) {
    const int slot = 1 - placement.slot;
    const std::error_code ec = platform::write_file_at(
        file, static_cast<std::uint64_t>(slot) * slot_size, slot_text(text, sequence, slot_size));
    // Moved on only after success, so a retry goes to the same slot and the newest record stays
    // untouched. From sequence 7 in slot 0, the next is 8 in slot 1, at offset 4096.
    if (!ec) placement = Placement{sequence, slot, slot_size};
    return ec;
  }
  // A new file, or one whose slots are too small: made anew, in one rename.
  while (text.size() + kHeaderRoom + 1 > slot_size) slot_size *= 2;
  const std::error_code ec =
      platform::replace_file_quickly(file, slot_text(text, sequence, slot_size));
  if (!ec) placement = Placement{sequence, 0, slot_size};
  return ec;
}

bool from_this_boot(const json& doc) {
  if (doc.empty()) return true;
  const std::optional<std::string> written_boot = get_string(doc, "boot_id");
  const std::string boot = platform::boot_id();
  // Boot ids decide when both are known; the clock is compared only without them.
  if (written_boot && !written_boot->empty() && !boot.empty()) return *written_boot == boot;
  const std::optional<std::int64_t> written = get_i64(doc, "written_ms");
  const auto booted = platform::boot_time();
  if (!written || !booted) return true;
  // A record written at 10:00:00 still passes with a boot time of 10:00:05, but not with 10:00:06.
  return from_ms(*written) + kBootTimeSlack >= *booted;
}

const json* work_tree_entry(const json& doc, const std::string& key) {
  const auto trees = doc.find("work_trees");
  if (trees == doc.end() || !trees->is_object()) return nullptr;
  const auto entry = trees->find(key);
  if (entry == trees->end() || !entry->is_object()) return nullptr;
  // Points into `doc`, so it is valid only while `doc` lives and the entry stays in place.
  return &*entry;
}

json& work_tree_entry_for_write(json& doc, const std::string& key) {
  json& trees = doc["work_trees"];
  // A value of the wrong type is replaced, since indexing it by a string key would throw.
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
  // Parsed numbers without a minus sign count as unsigned. One put into the object from a signed
  // int does not, even when positive, until it has been written and read back.
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace zem::sync::internal::state
