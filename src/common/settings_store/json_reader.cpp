#include "common/settings_store/json_reader.h"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/support/text.h"

namespace zem::settings_store::internal {
namespace {

using Json = nlohmann::ordered_json;

// Builds the document from parse events. ordered_json finds a member by
// linear search, so inserting through its own interface makes a document
// with n members cost O(n^2); here every open object keeps an index of its
// names instead. Members are gathered in a vector with a mutable key and
// moved into the object once it is complete: growing the object's own
// vector directly would copy every value on reallocation, because its
// elements have a const key and so no non-throwing move.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) { frames_.reserve(kMaxJsonDepth); }

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return put(Json(value));
  }
  bool string(Json::string_t& value) { return put(Json(std::move(value))); }
  // JSON text has no binary values; the parser never calls this.
  bool binary(Json::binary_t& value) { return put(Json(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    const auto [it, inserted] = frame.index.try_emplace(name, frame.members.size());
    if (inserted) {
      frame.members.emplace_back(std::move(name), Json());
    } else {
      // A repeated name keeps its first position; the later value wins.
      frame.members[it->second].second = Json();
    }
    frame.slot = &frame.members[it->second].second;
    return true;
  }
  bool end_object() {
    Frame& frame = frames_.back();
    auto& object = frame.container->get_ref<Json::object_t&>();
    object.reserve(frame.members.size());
    for (auto& [name, value] : frame.members)
      object.emplace_back(std::move(name), std::move(value));
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& /*error*/) {
    return false;
  }

 private:
  struct Frame {
    Json* container = nullptr;
    // Objects only: the members read so far, their positions by name, and
    // where the value of the latest name goes.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    Json* slot = nullptr;
  };

  // Where the next value goes. Pointers stay valid while they are used: a
  // container grows only when its own next element starts, which is after
  // everything nested in the previous one has ended.
  Json* place() {
    if (frames_.empty()) return &root_;
    Frame& frame = frames_.back();
    if (frame.container->is_object()) return frame.slot;
    auto& array = frame.container->get_ref<Json::array_t&>();
    array.emplace_back();
    return &array.back();
  }

  bool put(Json value) {
    *place() = std::move(value);
    return true;
  }

  bool open(Json::value_t type) {
    if (frames_.size() >= kMaxJsonDepth) return false;
    Json* target = place();
    *target = Json(type);
    frames_.push_back(Frame{target, {}, {}, nullptr});
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
};

}  // namespace

std::optional<nlohmann::ordered_json> read_json(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The library skips a leading byte-order mark and takes a NUL byte for the
  // end of the input; neither belongs in a JSON text, so both are refused
  // before it sees them (JSON allows no raw NUL anywhere, not even in a
  // string).
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

  Json root;
  DocumentBuilder builder(root);
  try {
    // Strict: after the value only JSON white space may follow.
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                         Json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // Out of memory for a huge document: treated like any unreadable file.
    return std::nullopt;
  }
  return root;
}

}  // namespace zem::settings_store::internal
