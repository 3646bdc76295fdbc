#include "common/settings_store/settings_document.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/platform/platform.h"
#include "common/settings_store/home_dir.h"
#include "common/settings_store/json_reader.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using internal::JsonDocument;

constexpr std::string_view kSyncMember = "sync";

// What a read of settings.json found.
struct OldFile {
  enum class Kind {
    kAbsent,      // nothing there
    kDirectory,   // nothing to read, and nothing a file may replace
    kSpecial,     // a pipe, socket or device: never opened, since that may block
    kUnreadable,  // a regular file whose bytes could not be read
    kRead,
  };
  Kind kind = Kind::kAbsent;
  std::string bytes;
};

OldFile read_file(const fs::path& path) {
  platform::FileRead read = platform::read_regular_file(path, internal::kMaxJsonBytes);
  switch (read.status) {
    case platform::FileRead::Status::kOk:
      return {OldFile::Kind::kRead, std::move(read.bytes)};
    case platform::FileRead::Status::kAbsent:
      return {OldFile::Kind::kAbsent, {}};
    case platform::FileRead::Status::kNotAFile: {
      std::error_code ignored;
      return {fs::is_directory(path, ignored) ? OldFile::Kind::kDirectory : OldFile::Kind::kSpecial,
              {}};
    }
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

// The saved text: the members of `old` (an object, when given, read from
// `old_size` bytes) in their order, each value as it was read, with "sync"
// holding `sync`, in its old place or last.
std::string render_document(const JsonDocument* old, std::size_t old_size, const Json& sync) {
  std::string out;
  // A file written by this store comes back at about its size.
  out.reserve(old_size + 1024);
  out += '{';
  bool first = true;
  const auto begin_member = [&out, &first] {
    out += first ? "\n  " : ",\n  ";
    first = false;
  };
  bool sync_written = false;
  if (old) {
    for (const JsonDocument::Member& member : old->members(old->root())) {
      begin_member();
      if (old->string_equals(member.name, kSyncMember)) {
        internal::render_json_string(kSyncMember, out);
        out += ": ";
        internal::render_json(sync, 1, out);
        sync_written = true;
      } else {
        old->render_string(member.name, out);
        out += ": ";
        old->render(member.value, 1, out);
      }
    }
  }
  if (!sync_written) {
    begin_member();
    internal::render_json_string(kSyncMember, out);
    out += ": ";
    internal::render_json(sync, 1, out);
  }
  out += "\n}";
  return out;
}

}  // namespace

fs::path settings_path() { return home_dir() / "settings.json"; }

SyncSettings load_sync_settings() {
  OldFile file = read_file(settings_path());
  if (file.kind != OldFile::Kind::kRead) return {};
  try {
    const std::optional<JsonDocument> document = JsonDocument::parse(file.bytes);
    if (!document || document->kind(document->root()) != JsonDocument::Kind::kObject) return {};
    const std::optional<JsonDocument::Value> sync = document->find(document->root(), kSyncMember);
    if (!sync) return {};
    auto decoded = decode_sync_settings(document->to_json(*sync));
    if (!decoded) return {};
    return std::move(decoded).value();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

namespace {

// How long a change waits for another holder of the settings lock: far
// longer than any save takes, short enough for a person waiting.
constexpr std::chrono::seconds kSettingsLockWait{5};

std::error_code save_unlocked(const SyncSettings& settings);

// Runs `body` under the settings lock; where no lock can be had at all (a
// read-only home, a file system without locks) it runs all the same.
std::error_code with_settings_lock(const std::function<std::error_code()>& body) {
  auto taken = platform::FileLock::acquire(
      settings_lock_path(),
      std::chrono::duration_cast<std::chrono::milliseconds>(kSettingsLockWait));
  if (const auto* failure = std::get_if<platform::LockFailure>(&taken);
      failure != nullptr && failure->kind != platform::LockFailure::Kind::kUnavailable) {
    return std::make_error_code(std::errc::timed_out);
  }
  return body();
}

}  // namespace

fs::path settings_lock_path() {
  fs::path path = settings_path();
  path += ".lock";
  return path;
}

std::error_code save_sync_settings(const SyncSettings& settings) {
  return with_settings_lock([&settings] { return save_unlocked(settings); });
}

std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  return with_settings_lock([&change] {
    SyncSettings record = load_sync_settings();
    change(record);
    return save_unlocked(record);
  });
}

namespace {

std::error_code save_unlocked(const SyncSettings& settings) {
  OldFile old = read_file(settings_path());
  std::string text;
  bool holds_object = false;
  try {
    std::optional<JsonDocument> parsed;
    if (old.kind == OldFile::Kind::kRead) parsed = JsonDocument::parse(old.bytes);
    holds_object = parsed && parsed->kind(parsed->root()) == JsonDocument::Kind::kObject;
    // Strict: a text field holding invalid UTF-8 fails here rather than
    // reaching the file.
    text = render_document(holds_object ? &*parsed : nullptr, old.bytes.size(),
                           encode_sync_settings(settings));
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
  } else if (old.kind == OldFile::Kind::kUnreadable || old.kind == OldFile::Kind::kSpecial) {
    // Bytes that cannot be read cannot be copied, but they can be moved; so
    // can a pipe, socket or device (or the link to one), which the write
    // below would otherwise replace, unopened and unseen. A directory stays:
    // the write fails on it.
    std::error_code error;
    fs::rename(path, bad_copy_path(path), error);
    if (error) return error;
  }
  old = OldFile();
  return platform::replace_file_atomically(path, text);
}

}  // namespace

}  // namespace zem::settings_store
