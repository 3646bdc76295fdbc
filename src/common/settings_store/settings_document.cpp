#include "common/settings_store/settings_document.h"

#include <array>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/platform/platform.h"
#include "common/settings_store/home_dir.h"
#include "common/settings_store/json_reader.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kSyncMember = "sync";

// The file's bytes as they are, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string bytes;
  std::array<char, std::size_t{64} * 1024> buffer{};
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // A read error (a directory, an I/O failure) sets badbit; only a clean end
  // of file means we have all of it.
  if (in.bad() || !in.eof()) return std::nullopt;
  return bytes;
}

}  // namespace

fs::path settings_path() { return home_dir() / "settings.json"; }

SyncSettings load_sync_settings() {
  const std::optional<std::string> bytes = read_file(settings_path());
  if (!bytes) return {};
  std::optional<Json> document = internal::read_json(*bytes);
  if (!document || !document->is_object()) return {};
  const auto sync = document->find(kSyncMember);
  if (sync == document->end()) return {};
  auto decoded = decode_sync_settings(std::move(*sync));
  if (!decoded) return {};
  return std::move(decoded).value();
}

std::error_code save_sync_settings(const SyncSettings& settings) {
  const std::optional<std::string> old_bytes = read_file(settings_path());
  std::optional<Json> parsed = old_bytes ? internal::read_json(*old_bytes) : std::nullopt;
  const bool holds_object = parsed && parsed->is_object();
  // Whatever is there without a JSON object in it is dropped from
  // settings.json, so it is kept as settings.json.bad first; an empty file
  // holds nothing worth keeping.
  const bool needs_copy = old_bytes && !old_bytes->empty() && !holds_object;
  Json document = holds_object ? std::move(*parsed) : Json::object();
  parsed.reset();

  std::string text;
  try {
    // Replacing an existing member keeps its position; a new one goes last.
    document[kSyncMember] = encode_sync_settings(settings);
    // Strict: a text field holding invalid UTF-8 fails here rather than
    // reaching the file.
    text = document.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (const Json::exception&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  document = Json();

  // The home may have vanished since the read; a failure here shows in the
  // write below, which alone decides the result.
  std::error_code ignored;
  fs::create_directories(settings_path().parent_path(), ignored);

  const fs::path path = settings_path();
  if (needs_copy) {
    // When the old bytes cannot be kept, settings.json is left as it is:
    // never destroy data that could not be backed up.
    fs::path copy = path;
    copy += ".bad";
    if (const std::error_code error = platform::replace_file_atomically(copy, *old_bytes)) {
      return error;
    }
  }
  return platform::replace_file_atomically(path, text);
}

}  // namespace zem::settings_store
