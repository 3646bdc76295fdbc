// The settings store's own JSON reader: stricter than the library's defaults
// and linear in the size of the text.
#ifndef ZEM_SETTINGS_STORE_JSON_READER_H_
#define ZEM_SETTINGS_STORE_JSON_READER_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace zem::settings_store::internal {

// Objects and arrays nested deeper than this make a text count as not JSON,
// which bounds the work (and the recursion of the writer) for any input.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads `text` as exactly one JSON value with nothing but space, tab, line
// feed and carriage return after it. An object that names a member twice
// holds it once, at its first position, with the later value. nullopt when
// the text is not JSON: invalid UTF-8, a byte-order mark, a NUL byte, a
// number out of range, nesting beyond kMaxJsonDepth, or anything else the
// grammar rejects.
std::optional<nlohmann::ordered_json> read_json(std::string_view text);

}  // namespace zem::settings_store::internal

#endif  // ZEM_SETTINGS_STORE_JSON_READER_H_
