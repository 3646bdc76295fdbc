// The settings reader against the library's parser on any text. Where both
// accept it they must see the same value, and what the store writes of it
// must read back, in the library too, as that value. Where only one accepts
// it, the reason must be one that sets them apart on purpose: the store
// refuses a byte-order mark, a NUL byte and nesting beyond its limit; the
// library refuses a lone surrogate escape and a number beyond a double.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings_store/json_reader.h"
#include "common/support/text.h"
#include "fuzz_check.h"

namespace {

using zem::fuzz::check;
using zem::fuzz::fail;
using zem::settings_store::internal::JsonDocument;
using zem::settings_store::internal::kMaxJsonDepth;
using Json = nlohmann::ordered_json;
using Kind = JsonDocument::Kind;

std::optional<Json> library_parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The deepest nesting of brackets in a JSON text, the outermost counting 1;
// in values that a repeated name replaced too.
std::size_t depth(std::string_view text) {
  std::size_t deepest = 0;
  std::size_t level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++level);
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return deepest;
}

// Whether the text holds something the library refuses: a string or name
// with a lone surrogate, or a number out of a double's range; anywhere, in a
// value that a repeated name replaced too.
bool beyond_the_library(const JsonDocument& document) {
  for (JsonDocument::Value v = 0; v < document.value_count(); ++v) {
    if (document.kind(v) == Kind::kString && !zem::is_valid_utf8(document.string(v))) return true;
    if (document.kind(v) == Kind::kNumber && !std::isfinite(document.to_json(v).get<double>())) {
      return true;
    }
  }
  return false;
}

void run(std::string_view text) {
  const std::optional<JsonDocument> ours = JsonDocument::parse(text);
  const std::optional<Json> library = library_parse(text);
  if (!ours && !library) return;
  if (!ours) {
    check(text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
              depth(text) > kMaxJsonDepth,
          "the store refuses a text that the library accepts for no reason of its own");
    return;
  }
  std::string written;
  ours->render(ours->root(), 0, written);
  const std::optional<JsonDocument> reread = JsonDocument::parse(written);
  check(reread.has_value(), "what the store writes, the store reads");
  std::string again;
  reread->render(reread->root(), 0, again);
  check(again == written, "what the store writes is a fixed point of reading and writing");
  if (!library) {
    check(beyond_the_library(*ours),
          "the library refuses a text that the store accepts for no reason of the library's");
    return;
  }
  check(ours->to_json(ours->root()) == *library, "both see the same value");
  const std::optional<Json> written_value = library_parse(written);
  check(written_value.has_value() && *written_value == *library,
        "what the store writes, the library reads as the same value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    fail("no exception escapes reading or writing");
  }
  return 0;
}
