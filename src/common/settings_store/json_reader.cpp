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
// names instead, once it has more than a few. Members are gathered in a
// vector with a mutable key and moved into the object once it is complete:
// growing the object's own vector directly would copy every value on
// reallocation, because its elements have a const key and so no
// non-throwing move.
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
    Frame& frame = top();
    const std::size_t position = find_or_add(frame, name);
    frame.slot = &frame.members[position].second;
    return true;
  }
  bool end_object() {
    Frame& frame = top();
    auto& object = frame.container->get_ref<Json::object_t&>();
    object.reserve(frame.members.size());
    for (auto& [name, value] : frame.members)
      object.emplace_back(std::move(name), std::move(value));
    close();
    return true;
  }

  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_array() {
    close();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Json::exception& /*error*/) {
    return false;
  }

 private:
  // Small objects are searched linearly; an index pays off only beyond this.
  static constexpr std::size_t kLinearSearchLimit = 16;

  struct Frame {
    Json* container = nullptr;
    // Objects only: the members read so far, their positions by name once
    // there are many, and where the value of the latest name goes.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    Json* slot = nullptr;
  };

  Frame& top() { return frames_[depth_ - 1]; }

  // The position of `name` among the frame's members, added last when new.
  // A repeated name keeps its first position; the later value wins.
  static std::size_t find_or_add(Frame& frame, Json::string_t& name) {
    auto& members = frame.members;
    if (members.size() < kLinearSearchLimit) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == name) {
          members[i].second = Json();
          return i;
        }
      }
    } else {
      if (frame.index.empty()) {
        frame.index.reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      }
      const auto [it, inserted] = frame.index.try_emplace(name, members.size());
      if (!inserted) {
        members[it->second].second = Json();
        return it->second;
      }
    }
    members.emplace_back(std::move(name), Json());
    return members.size() - 1;
  }

  // Where the next value goes. Pointers stay valid while they are used: a
  // container grows only when its own next element starts, which is after
  // everything nested in the previous one has ended.
  Json* place() {
    if (depth_ == 0) return &root_;
    Frame& frame = top();
    if (frame.container->is_object()) return frame.slot;
    auto& array = frame.container->get_ref<Json::array_t&>();
    array.emplace_back();
    return &array.back();
  }

  bool put(Json value) {
    *place() = std::move(value);
    return true;
  }

  // Frames are kept when closed and reused by the next container at that
  // depth, so sibling objects reuse the buffers of the one before.
  bool open(Json::value_t type) {
    if (depth_ >= kMaxJsonDepth) return false;
    Json* target = place();
    *target = Json(type);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.container = target;
    frame.slot = nullptr;
    return true;
  }

  void close() {
    Frame& frame = top();
    frame.members.clear();
    frame.index.clear();
    --depth_;
  }

  Json& root_;
  std::vector<Frame> frames_;  // frames_[0, depth_) are the open containers
  std::size_t depth_ = 0;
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
