// The settings store's own JSON reader and writer. It keeps what a save must
// write back exactly: every number's literal as written (any number of
// digits, any exponent) and every string's characters, a lone surrogate
// escape included. Reading is linear in the size of the text, whatever the
// member names (they are hashed with a key of the process's own), and uses
// no recursion.
#ifndef ZEM_SETTINGS_STORE_JSON_READER_H_
#define ZEM_SETTINGS_STORE_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zem::settings_store::internal {

// Objects and arrays nested deeper than this make a text count as not JSON,
// which bounds the work and the writer's stack for any input.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Larger than any settings file a person or this store writes; a longer text
// counts as not JSON.
inline constexpr std::size_t kMaxJsonBytes = std::size_t{64} * 1024 * 1024;

// One JSON text, read. The document refers to the text, which must outlive
// it. Values are numbered; a value's number stays valid for the life of the
// document.
class JsonDocument {
 public:
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  using Value = std::uint32_t;
  struct Member {
    Value name;  // a kString
    Value value;
  };

  // The document when `text` is exactly one JSON value with nothing but
  // space, tab, line feed and carriage return around it; nullopt when it is
  // not JSON: not valid UTF-8, a byte-order mark, a NUL byte outside a
  // string's \u0000 escape, nesting beyond kMaxJsonDepth, longer than
  // kMaxJsonBytes, or anything else the grammar rejects. An object that names
  // a member twice holds it once, at its first position, with the later
  // value.
  static std::optional<JsonDocument> parse(std::string_view text);
  // A temporary text would end before the document that refers to it.
  static std::optional<JsonDocument> parse(std::string&& text) = delete;

  Value root() const noexcept { return 0; }
  // Values are numbered from 0 to value_count() - 1 in the order of the
  // text, values that a repeated member name replaced included.
  std::size_t value_count() const noexcept { return nodes_.size(); }
  Kind kind(Value value) const noexcept { return nodes_[value].kind; }
  // A kNumber's literal, exactly as written.
  std::string_view number(Value value) const noexcept { return token(value); }
  // A kString's characters. A lone surrogate escape becomes that code
  // point's three-byte form (which is not valid UTF-8, so it is never
  // mistaken for a character that the text held).
  std::string string(Value value) const;
  // A kArray's elements in order.
  std::span<const Value> elements(Value array) const noexcept;
  // A kObject's members in order, each name once.
  std::span<const Member> members(Value object) const noexcept;
  // Whether a kString holds exactly `text`.
  bool string_equals(Value value, std::string_view text) const;
  // The value of the member `name` of a kObject.
  std::optional<Value> find(Value object, std::string_view name) const;

  // Appends `value` as a saved file shows it when it begins on a line
  // indented by `level` steps: two spaces a level, each member or element on
  // a line of its own, strings with the escapes of controls, of '"' and '\'
  // and of lone surrogates (as \u and four lower-case hexadecimal digits) and
  // everything else as plain UTF-8, numbers as written. Stops early once
  // `out` holds more than `limit` bytes, which the caller sees by its size.
  void render(Value value, std::size_t level, std::string& out,
              std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // Appends a kString by the same rules.
  void render_string(Value value, std::string& out) const;

  // `value` as the library's JSON value, for the record's decoder: digits
  // alone as an unsigned integer when they fit 64 bits, a "-" and digits as a
  // signed one when they fit, every other number as the nearest double
  // (infinite when out of range); strings as string() gives them.
  nlohmann::ordered_json to_json(Value value) const;

 private:
  struct Node {
    // Scalars: where the token's text begins (for strings, after the opening
    // quote) and its length. Containers: the first slot in elements_ or
    // members_ and the number of elements or members.
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    Kind kind = Kind::kNull;
    bool escaped = false;  // strings: the text holds a backslash
  };
  class Reader;

  explicit JsonDocument(std::string_view text) : text_(text) {}
  std::string_view token(Value value) const noexcept {
    return text_.substr(nodes_[value].begin, nodes_[value].size);
  }

  std::string_view text_;
  std::vector<Node> nodes_;
  // The elements of all arrays and the members of all objects, each
  // container's contiguous.
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

// Test support: how many entries the reading of member names has examined
// on this thread so far (names compared while an object is small, table
// entries visited once it is not), so that a test can tell linear work from
// quadratic work without timing it.
std::uint64_t member_name_probes_for_testing() noexcept;

// The whole text as the library's value (see JsonDocument::to_json), or
// nullopt when it is not JSON; for uses that need no number's literal.
std::optional<nlohmann::ordered_json> read_json(std::string_view text);

// Appends `text` as a JSON string by the layout's rules; the three-byte form
// of a surrogate code point is written as its \u escape.
void render_json_string(std::string_view text, std::string& out);

// Appends a value of the library's type by the same layout. Throws the
// library's type error for a string that is not valid UTF-8.
void render_json(const nlohmann::ordered_json& value, std::size_t level, std::string& out);

}  // namespace zem::settings_store::internal

#endif  // ZEM_SETTINGS_STORE_JSON_READER_H_
