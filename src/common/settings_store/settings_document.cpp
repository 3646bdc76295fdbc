#include "common/settings_store/settings_document.h"

#include <cstdint>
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

// Larger than any settings file a person or this store writes; reading more
// would only risk the host's memory.
constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{64} * 1024 * 1024;

// What a read of settings.json found.
struct OldFile {
  enum class Kind {
    kAbsent,      // nothing there
    kNotAFile,    // a directory, pipe or device: nothing to read or keep
    kUnreadable,  // a regular file whose bytes could not be read
    kRead,
  };
  Kind kind = Kind::kAbsent;
  std::string bytes;
};

OldFile read_file(const fs::path& path) {
  platform::FileRead read = platform::read_regular_file(path, kMaxFileBytes);
  switch (read.status) {
    case platform::FileRead::Status::kOk:
      return {OldFile::Kind::kRead, std::move(read.bytes)};
    case platform::FileRead::Status::kAbsent:
      return {OldFile::Kind::kAbsent, {}};
    case platform::FileRead::Status::kNotAFile:
      return {OldFile::Kind::kNotAFile, {}};
    case platform::FileRead::Status::kTooLarge:
    case platform::FileRead::Status::kFailed:
      break;
  }
  return {OldFile::Kind::kUnreadable, {}};
}

fs::path bad_copy_path(const fs::path& path) {
  fs::path copy = path;
  copy += ".bad";
  return copy;
}

}  // namespace

fs::path settings_path() { return home_dir() / "settings.json"; }

SyncSettings load_sync_settings() {
  OldFile file = read_file(settings_path());
  if (file.kind != OldFile::Kind::kRead) return {};
  try {
    std::optional<Json> document = internal::read_json(file.bytes);
    if (!document || !document->is_object()) return {};
    const auto sync = document->find(kSyncMember);
    if (sync == document->end()) return {};
    auto decoded = decode_sync_settings(std::move(*sync));
    if (!decoded) return {};
    return std::move(decoded).value();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::error_code save_sync_settings(const SyncSettings& settings) {
  OldFile old = read_file(settings_path());
  std::string text;
  bool holds_object = false;
  try {
    std::optional<Json> parsed =
        old.kind == OldFile::Kind::kRead ? internal::read_json(old.bytes) : std::nullopt;
    holds_object = parsed && parsed->is_object();
    Json document = holds_object ? std::move(*parsed) : Json::object();
    parsed.reset();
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

  // The home may have vanished since the read; a failure here shows in the
  // write below, which alone decides the result.
  std::error_code ignored;
  fs::create_directories(settings_path().parent_path(), ignored);

  // Whatever settings.json holds without a JSON object in it is replaced, so
  // it is kept as settings.json.bad first (an empty file holds nothing worth
  // keeping). When it cannot be kept, settings.json is left as it is: never
  // destroy data that could not be backed up.
  const fs::path path = settings_path();
  if (old.kind == OldFile::Kind::kRead && !holds_object && !old.bytes.empty()) {
    if (const std::error_code error =
            platform::replace_file_atomically(bad_copy_path(path), old.bytes)) {
      return error;
    }
  } else if (old.kind == OldFile::Kind::kUnreadable) {
    // Bytes that cannot be read cannot be copied, but they can be moved.
    std::error_code error;
    fs::rename(path, bad_copy_path(path), error);
    if (error) return error;
  }
  old = OldFile();
  return platform::replace_file_atomically(path, text);
}

}  // namespace zem::settings_store
