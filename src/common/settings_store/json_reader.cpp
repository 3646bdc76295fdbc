#include "common/settings_store/json_reader.h"

#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <random>
#include <system_error>
#include <utility>

#include "common/support/text.h"

namespace zem::settings_store::internal {
namespace {

using Json = nlohmann::ordered_json;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `p` (already checked by the reader).
char32_t hex4(const char* p) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 4) | static_cast<char32_t>(hex_value(p[i]));
  return value;
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The characters of a string token's text (between its quotes), which the
// reader has checked.
std::string decode_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t backslash = raw.find('\\', i);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, backslash - i));
    const char kind = raw[backslash + 1];
    i = backslash + 2;
    switch (kind) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t c = hex4(raw.data() + i);
        i += 4;
        if (is_high_surrogate(c) && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
          const char32_t low = hex4(raw.data() + i + 2);
          if (is_low_surrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, c);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += kind;
        break;
    }
  }
  return out;
}

// A number literal as the library's value; see JsonDocument::to_json.
Json number_json(std::string_view literal) {
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    if (literal.front() == '-') {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) return Json(value);
    } else {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error == std::errc() && end == last) return Json(value);
    }
  }
  // strtod reads the decimal point of the current locale.
  std::string buffer(literal);
  const char point = *std::localeconv()->decimal_point;
  if (point != '.') {
    for (char& c : buffer) {
      if (c == '.') c = point;
    }
  }
  return Json(std::strtod(buffer.c_str(), nullptr));
}

// Member names are hashed with a key drawn once per process (SipHash-1-3):
// names chosen to collide under a hash that every installation shares would
// make the table's probing quadratic. std::hash has a fixed seed, and for
// its kind of hash names that collide whatever the seed can be computed, so
// no seed alone would do.
struct NameHashKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

NameHashKey draw_name_hash_key() {
  NameHashKey key;
  try {
    std::random_device device;
    key.k0 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    key.k1 = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No source of randomness: the clock and an address below still differ
    // from run to run.
  }
  key.k0 ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key.k1 ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&key));
  return key;
}

const NameHashKey& name_hash_key() {
  static const NameHashKey key = draw_name_hash_key();
  return key;
}

constexpr std::uint64_t rotate_left(std::uint64_t x, int bits) {
  return (x << bits) | (x >> (64 - bits));
}

std::uint64_t hash_name(std::string_view name, const NameHashKey& key) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  const auto round = [&] {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  };
  const std::size_t whole = name.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, name.data() + i, 8);
    v3 ^= word;
    round();
    v0 ^= word;
  }
  std::uint64_t last = static_cast<std::uint64_t>(name.size()) << 56;
  for (std::size_t i = whole; i < name.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * (i - whole));
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// See member_name_probes_for_testing().
thread_local std::uint64_t member_name_probes = 0;

}  // namespace

std::uint64_t member_name_probes_for_testing() noexcept { return member_name_probes; }

void render_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char escape = 0;
    char32_t code = 0;
    bool surrogate = false;
    switch (byte) {
      case '"':
        escape = '"';
        break;
      case '\\':
        escape = '\\';
        break;
      case '\b':
        escape = 'b';
        break;
      case '\f':
        escape = 'f';
        break;
      case '\n':
        escape = 'n';
        break;
      case '\r':
        escape = 'r';
        break;
      case '\t':
        escape = 't';
        break;
      default:
        if (byte < 0x20) {
          escape = 'u';
          code = byte;
        } else if (byte == 0xED && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
          escape = 'u';
          surrogate = true;
          code = 0xD000 | ((static_cast<char32_t>(text[i + 1]) & 0x3F) << 6) |
                 (static_cast<char32_t>(text[i + 2]) & 0x3F);
        }
        break;
    }
    if (escape == 0) continue;
    out.append(text.substr(run, i - run));
    out += '\\';
    out += escape;
    if (escape == 'u') {
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
    }
    if (surrogate) i += 2;
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

void render_json(const nlohmann::ordered_json& value, std::size_t level, std::string& out) {
  const auto indent = [&out](std::size_t n) { out.append(2 * n, ' '); };
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(level + 1);
      if (is_valid_utf8(name)) {
        render_json_string(name, out);
      } else {
        // The library's strict writer refuses it with its type error.
        out += Json(name).dump(-1, ' ', false, Json::error_handler_t::strict);
      }
      out += ": ";
      render_json(member, level + 1, out);
    }
    out += '\n';
    indent(level);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      out += first ? "\n" : ",\n";
      first = false;
      indent(level + 1);
      render_json(element, level + 1, out);
    }
    out += '\n';
    indent(level);
    out += ']';
  } else if (value.is_string() && is_valid_utf8(value.get_ref<const Json::string_t&>())) {
    // The same escapes as the library's writer has for UTF-8, at a fraction
    // of its cost for a long text.
    render_json_string(value.get_ref<const Json::string_t&>(), out);
  } else {
    // Other scalars and empty containers: the library's compact form has the
    // same escapes and the shortest form of a double; its strict writer
    // refuses a string that is not UTF-8 with its type error.
    out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
  }
}

// Reads a text into a document: one pass, an explicit stack of the open
// containers, each value a node.
class JsonDocument::Reader {
 public:
  explicit Reader(JsonDocument& document)
      : document_(document), text_(document.text_), size_(text_.size()) {}
  ~Reader() { member_name_probes += probes_; }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool run() {
    if (size_ > kMaxJsonBytes || !is_valid_utf8(text_)) return false;
    frames_.reserve(kMaxJsonDepth);
    bool want_value = true;
    for (;;) {
      skip_white_space();
      if (want_value) {
        if (pos_ == size_) return false;
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
          if (depth_ == kMaxJsonDepth) return false;
          ++pos_;
          const bool object = c == '{';
          open(add(object ? Kind::kObject : Kind::kArray, 0, 0), object);
          skip_white_space();
          if (pos_ < size_ && text_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            close();
            want_value = false;
          } else if (object && !member_name()) {
            return false;
          }
          continue;
        }
        if (!scalar()) return false;
        want_value = false;
        continue;
      }
      if (depth_ == 0) return pos_ == size_;
      if (pos_ == size_) return false;
      const Frame& frame = frames_[depth_ - 1];
      const char c = text_[pos_++];
      if (c == ',') {
        if (frame.object) {
          skip_white_space();
          if (!member_name()) return false;
        }
        want_value = true;
      } else if (c == (frame.object ? '}' : ']')) {
        close();
      } else {
        return false;
      }
    }
  }

 private:
  // Small objects are searched linearly; an index pays off only beyond this.
  static constexpr std::size_t kLinearSearchLimit = 16;

  struct Frame {
    Value container = 0;
    bool object = false;
    std::vector<Value> elements;
    std::vector<Member> members;
    // Objects: each member's name as its characters and, once there are
    // many, the names' hashes and an open-addressing table of positions
    // (position + 1; 0 for a free entry), at most half full. Flat, because a
    // table of nodes costs a cache miss for every name of a large object.
    std::vector<std::string_view> names;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> table;
    std::size_t slot = 0;  // the member whose value comes next
  };

  void skip_white_space() {
    while (pos_ < size_ && is_white_space(text_[pos_])) ++pos_;
  }

  Value add(Kind kind, std::size_t begin, std::size_t size, bool escaped = false) {
    const auto value = static_cast<Value>(document_.nodes_.size());
    document_.nodes_.push_back(
        Node{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(size), kind, escaped});
    return value;
  }

  // Puts a new value where the grammar has it: the root, the next element of
  // an array, or the value of the member just named.
  void place(Value value) {
    if (depth_ == 0) return;  // the first node is the root
    Frame& frame = frames_[depth_ - 1];
    if (frame.object) {
      frame.members[frame.slot].value = value;
    } else {
      frame.elements.push_back(value);
    }
  }

  // Frames are kept when closed and reused by the next container at that
  // depth, so sibling containers reuse the buffers of the one before.
  void open(Value container, bool object) {
    place(container);
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.container = container;
    frame.object = object;
  }

  void close() {
    Frame& frame = frames_[--depth_];
    Node& node = document_.nodes_[frame.container];
    if (frame.object) {
      node.begin = static_cast<std::uint32_t>(document_.members_.size());
      node.size = static_cast<std::uint32_t>(frame.members.size());
      document_.members_.insert(document_.members_.end(), frame.members.begin(),
                                frame.members.end());
      frame.members.clear();
      frame.names.clear();
      frame.hashes.clear();
      frame.table.clear();
    } else {
      node.begin = static_cast<std::uint32_t>(document_.elements_.size());
      node.size = static_cast<std::uint32_t>(frame.elements.size());
      document_.elements_.insert(document_.elements_.end(), frame.elements.begin(),
                                 frame.elements.end());
      frame.elements.clear();
    }
  }

  // A member's name and its colon. A repeated name keeps its first
  // position; the later value takes its place.
  bool member_name() {
    if (pos_ == size_ || text_[pos_] != '"') return false;
    bool escaped = false;
    const std::size_t begin = pos_ + 1;
    if (!string_token(escaped)) return false;
    const std::size_t end = pos_ - 1;
    skip_white_space();
    if (pos_ == size_ || text_[pos_] != ':') return false;
    ++pos_;

    const Value name = add(Kind::kString, begin, end - begin, escaped);
    std::string_view characters = text_.substr(begin, end - begin);
    if (escaped) characters = decoded_names_.emplace_back(decode_string(characters));
    Frame& frame = frames_[depth_ - 1];
    auto& names = frame.names;
    if (names.size() < kLinearSearchLimit) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        ++probes_;
        if (names[i] == characters) {
          frame.slot = i;
          return true;
        }
      }
    } else {
      if (frame.table.empty()) {
        for (const std::string_view known : names) frame.hashes.push_back(hash_name(known, key_));
        rebuild_table(frame, 4 * kLinearSearchLimit);
      }
      const std::uint64_t hash = hash_name(characters, key_);
      const std::size_t entry = find_entry(frame, hash, characters);
      if (frame.table[entry] != 0) {
        frame.slot = frame.table[entry] - 1;
        return true;
      }
      frame.table[entry] = static_cast<std::uint32_t>(names.size() + 1);
      frame.hashes.push_back(hash);
      if (2 * (names.size() + 1) > frame.table.size()) rebuild_table(frame, 2 * frame.table.size());
    }
    frame.slot = names.size();
    names.push_back(characters);
    frame.members.push_back(Member{name, 0});
    return true;
  }

  // The entry of the table that holds `name`, or the free one where it
  // belongs.
  std::size_t find_entry(const Frame& frame, std::uint64_t hash, std::string_view name) {
    const std::size_t mask = frame.table.size() - 1;
    for (std::size_t entry = hash & mask;; entry = (entry + 1) & mask) {
      ++probes_;
      const std::uint32_t held = frame.table[entry];
      if (held == 0) return entry;
      if (frame.hashes[held - 1] == hash && frame.names[held - 1] == name) return entry;
    }
  }

  // The table at `size` entries (a power of two) over the hashed names.
  void rebuild_table(Frame& frame, std::size_t size) {
    frame.table.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < frame.hashes.size(); ++i) {
      std::size_t entry = frame.hashes[i] & mask;
      for (++probes_; frame.table[entry] != 0; ++probes_) entry = (entry + 1) & mask;
      frame.table[entry] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // From an opening quote to just past the closing one. The bytes are known
  // to be UTF-8; only controls and malformed escapes remain to refuse.
  bool string_token(bool& escaped) {
    ++pos_;
    while (pos_ < size_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      escaped = true;
      if (pos_ + 1 == size_) return false;
      switch (text_[pos_ + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          pos_ += 2;
          break;
        case 'u':
          if (size_ - pos_ < 6) return false;
          for (std::size_t i = 2; i < 6; ++i) {
            if (hex_value(text_[pos_ + i]) < 0) return false;
          }
          pos_ += 6;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool number_token() {
    const auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < size_ && is_digit(text_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ == size_ || !is_digit(text_[pos_])) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < size_ && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < size_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < size_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool scalar() {
    const std::size_t begin = pos_;
    Kind kind = Kind::kNull;
    bool escaped = false;
    switch (text_[pos_]) {
      case '"':
        if (!string_token(escaped)) return false;
        place(add(Kind::kString, begin + 1, pos_ - begin - 2, escaped));
        return true;
      case 't':
        kind = Kind::kTrue;
        if (!literal("true")) return false;
        break;
      case 'f':
        kind = Kind::kFalse;
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        kind = Kind::kNumber;
        if (!number_token()) return false;
        break;
    }
    place(add(kind, begin, pos_ - begin));
    return true;
  }

  JsonDocument& document_;
  const std::string_view text_;
  const std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;  // frames_[0, depth_) are the open containers
  std::size_t depth_ = 0;
  // Names written with escapes, as characters; stable while the reader runs.
  std::deque<std::string> decoded_names_;
  const NameHashKey& key_ = name_hash_key();
  std::uint64_t probes_ = 0;
};

std::optional<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument document(text);
  if (!Reader(document).run()) return std::nullopt;
  return document;
}

std::string JsonDocument::string(Value value) const {
  const std::string_view raw = token(value);
  return nodes_[value].escaped ? decode_string(raw) : std::string(raw);
}

bool JsonDocument::string_equals(Value value, std::string_view text) const {
  return nodes_[value].escaped ? decode_string(token(value)) == text : token(value) == text;
}

std::span<const JsonDocument::Value> JsonDocument::elements(Value array) const noexcept {
  return std::span<const Value>(elements_).subspan(nodes_[array].begin, nodes_[array].size);
}

std::span<const JsonDocument::Member> JsonDocument::members(Value object) const noexcept {
  return std::span<const Member>(members_).subspan(nodes_[object].begin, nodes_[object].size);
}

std::optional<JsonDocument::Value> JsonDocument::find(Value object, std::string_view name) const {
  // An object's names are unique, so the first match is the only one.
  for (const Member& member : members(object)) {
    if (string_equals(member.name, name)) return member.value;
  }
  return std::nullopt;
}

void JsonDocument::render_string(Value value, std::string& out) const {
  if (nodes_[value].escaped) {
    render_json_string(decode_string(token(value)), out);
  } else {
    // Without a backslash the text holds no quote and no control, and being
    // UTF-8 no surrogate: it is written as it stands.
    out += '"';
    out += token(value);
    out += '"';
  }
}

void JsonDocument::render(Value value, std::size_t level, std::string& out,
                          std::size_t limit) const {
  struct Open {
    Value container;
    std::size_t next;
  };
  std::vector<Open> open;
  // Writes a scalar or an empty container whole; opens any other container.
  const auto begin = [&](Value v) {
    const Node& node = nodes_[v];
    switch (node.kind) {
      case Kind::kNull:
      case Kind::kFalse:
      case Kind::kTrue:
      case Kind::kNumber:
        out += token(v);
        break;
      case Kind::kString:
        render_string(v, out);
        break;
      case Kind::kArray:
      case Kind::kObject:
        out += node.kind == Kind::kObject ? '{' : '[';
        if (node.size == 0) {
          out += node.kind == Kind::kObject ? '}' : ']';
        } else {
          open.push_back(Open{v, 0});
        }
        break;
    }
  };
  begin(value);
  while (!open.empty() && out.size() <= limit) {
    const Open top = open.back();
    const Node& node = nodes_[top.container];
    const std::size_t member_level = level + open.size();
    if (top.next == node.size) {
      out += '\n';
      out.append(2 * (member_level - 1), ' ');
      out += node.kind == Kind::kObject ? '}' : ']';
      open.pop_back();
      continue;
    }
    ++open.back().next;
    out += top.next == 0 ? "\n" : ",\n";
    out.append(2 * member_level, ' ');
    if (node.kind == Kind::kObject) {
      const Member& member = members_[node.begin + top.next];
      render_string(member.name, out);
      out += ": ";
      begin(member.value);
    } else {
      begin(elements_[node.begin + top.next]);
    }
  }
}

nlohmann::ordered_json JsonDocument::to_json(Value value) const {
  struct Open {
    Value container;
    Json* target;
    std::size_t next;
  };
  std::vector<Open> open;
  // Containers are sized before their elements are added, so that the
  // pointers kept in `open` stay valid.
  const auto fill = [&](Value v, Json& target) {
    const Node& node = nodes_[v];
    switch (node.kind) {
      case Kind::kNull:
        target = nullptr;
        break;
      case Kind::kFalse:
        target = false;
        break;
      case Kind::kTrue:
        target = true;
        break;
      case Kind::kNumber:
        target = number_json(token(v));
        break;
      case Kind::kString:
        target = string(v);
        break;
      case Kind::kArray:
        target = Json::array();
        target.get_ref<Json::array_t&>().reserve(node.size);
        open.push_back(Open{v, &target, 0});
        break;
      case Kind::kObject:
        target = Json::object();
        target.get_ref<Json::object_t&>().reserve(node.size);
        open.push_back(Open{v, &target, 0});
        break;
    }
  };
  Json result;
  fill(value, result);
  while (!open.empty()) {
    const Open top = open.back();
    const Node& node = nodes_[top.container];
    if (top.next == node.size) {
      open.pop_back();
      continue;
    }
    ++open.back().next;
    if (node.kind == Kind::kObject) {
      const Member& member = members_[node.begin + top.next];
      auto& object = top.target->get_ref<Json::object_t&>();
      object.emplace_back(string(member.name), Json());
      fill(member.value, object.back().second);
    } else {
      auto& array = top.target->get_ref<Json::array_t&>();
      array.emplace_back();
      fill(elements_[node.begin + top.next], array.back());
    }
  }
  return result;
}

std::optional<nlohmann::ordered_json> read_json(std::string_view text) {
  const std::optional<JsonDocument> document = JsonDocument::parse(text);
  if (!document) return std::nullopt;
  return document->to_json(document->root());
}

}  // namespace zem::settings_store::internal
