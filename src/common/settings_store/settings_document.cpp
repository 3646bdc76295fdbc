#include "zem/settings_store/settings_document.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/settings_store/json_reader.h"
#include "zem/settings_store/home_dir.h"
#include "zem/settings_store/sync_settings_json.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using internal::JsonDocument;

constexpr std::string_view kSyncMember = "sync";

// Windows' own tools (PowerShell 5.1's Set-Content -Encoding UTF8, older
// Notepad) start UTF-8 text with a byte order mark; JSON readers may skip
// one, and a save keeps it.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// UTF-16 with its byte order mark, either way round (what PowerShell 5.1's
// ">" writes).
bool starts_as_utf16(std::string_view bytes) {
  return starts_with(bytes, "\xFF\xFE") || starts_with(bytes, "\xFE\xFF");
}

// How long a change waits for another holder of the settings lock: far
// longer than any save takes, short enough for a person waiting.
constexpr std::chrono::seconds kLockWait(5);

// The store's own failures, each equal to the portable condition named.
enum class StoreError {
  kLockTimedOut = 1,  // std::errc::timed_out
  kTooLarge,          // std::errc::file_too_large
  kStopped,           // std::errc::operation_canceled
};

class StoreErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "settings store"; }
  std::string message(int code) const override {
    switch (static_cast<StoreError>(code)) {
      case StoreError::kLockTimedOut:
        return "settings.json.lock was held elsewhere for all of " +
               std::to_string(kLockWait.count()) + " s";
      case StoreError::kTooLarge:
        return "settings.json would grow beyond the " +
               std::to_string(internal::kMaxJsonBytes / (std::size_t{1024} * 1024)) +
               " MiB that the store reads";
      case StoreError::kStopped:
        return "stopped while waiting for settings.json.lock";
    }
    return "settings store error " + std::to_string(code);
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<StoreError>(code)) {
      case StoreError::kLockTimedOut:
        return std::errc::timed_out;
      case StoreError::kTooLarge:
        return std::errc::file_too_large;
      case StoreError::kStopped:
        return std::errc::operation_canceled;
    }
    return {code, *this};
  }
};

std::error_code make_error(StoreError error) {
  static const StoreErrorCategory category;
  return {static_cast<int>(error), category};
}

// What a read of settings.json found.
struct OldFile {
  enum class Kind {
    kAbsent,      // nothing there
    kDirectory,   // nothing to read, and nothing a file may replace
    kSpecial,     // a pipe, socket or device: never opened, since that may block
    kUnreadable,  // a regular file whose bytes could not be read
    kBusy,        // held by another program so that it cannot be read now
    kRead,
  };
  Kind kind = Kind::kAbsent;
  std::string bytes;
  std::error_code error;  // kBusy: the system's
};

OldFile read_file(const fs::path& path) {
  platform::FileRead read = platform::read_regular_file(path, internal::kMaxJsonBytes);
  switch (read.status) {
    case platform::FileRead::Status::kOk:
      return {OldFile::Kind::kRead, std::move(read.bytes), {}};
    case platform::FileRead::Status::kAbsent:
      return {OldFile::Kind::kAbsent, {}, {}};
    case platform::FileRead::Status::kNotAFile: {
      std::error_code ignored;
      return {fs::is_directory(path, ignored) ? OldFile::Kind::kDirectory : OldFile::Kind::kSpecial,
              {},
              {}};
    }
    case platform::FileRead::Status::kBusy:
      // Not damaged, only held: never replaced nor moved aside.
      return {OldFile::Kind::kBusy, {}, read.error};
    case platform::FileRead::Status::kTooLarge:
    case platform::FileRead::Status::kFailed:
      break;
  }
  return {OldFile::Kind::kUnreadable, {}, {}};
}

bool starts_with_bom(const OldFile& old) {
  return old.kind == OldFile::Kind::kRead && starts_with(old.bytes, kUtf8Bom);
}

// The file's text read as a document, when it is one (after a leading byte
// order mark); nullopt also for an unread file. Throws bad_alloc.
std::optional<JsonDocument> parse(const OldFile& old) {
  if (old.kind != OldFile::Kind::kRead) return std::nullopt;
  std::string_view text = old.bytes;
  if (starts_with(text, kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  return JsonDocument::parse(text);
}

bool holds_object(const std::optional<JsonDocument>& document) {
  return document && document->kind(document->root()) == JsonDocument::Kind::kObject;
}

// The record stored in the document, or the default one. Throws bad_alloc.
SyncSettings stored_record(const std::optional<JsonDocument>& document) {
  if (!holds_object(document)) return {};
  const std::optional<JsonDocument::Value> sync = document->find(document->root(), kSyncMember);
  if (!sync) return {};
  auto decoded = decode_sync_settings(document->to_json(*sync));
  if (!decoded) return {};
  return std::move(decoded).value();
}

fs::path bad_copy_path(const fs::path& path) {
  fs::path copy = path;
  copy += ".bad";
  return copy;
}

// The saved text: the members of `old` (an object, when given, read from
// `old_size` bytes) in their order, each value as it was read, with "sync"
// holding `sync`, in its old place or last. Stops early once the text is
// longer than the store reads.
std::string render_document(const JsonDocument* old, std::size_t old_size, const Json& sync) {
  constexpr std::size_t kLimit = internal::kMaxJsonBytes;
  std::string out;
  // A file written by this store comes back at about its size.
  out.reserve(std::min(old_size, kLimit) + 1024);
  out += '{';
  bool first = true;
  const auto begin_member = [&out, &first] {
    out += first ? "\n  " : ",\n  ";
    first = false;
  };
  bool sync_written = false;
  if (old) {
    for (const JsonDocument::Member& member : old->members(old->root())) {
      if (out.size() > kLimit) return out;
      begin_member();
      if (old->string_equals(member.name, kSyncMember)) {
        internal::render_json_string(kSyncMember, out);
        out += ": ";
        internal::render_json(sync, 1, out);
        sync_written = true;
      } else {
        old->render_string(member.name, out);
        out += ": ";
        old->render(member.value, 1, out, kLimit);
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

// The save itself, on what a read of the file found (`document` is its
// text parsed; never a file busy now): settings.json gets `settings` as its
// "sync" member.
std::error_code write_document(const fs::path& path, const OldFile& old,
                               const std::optional<JsonDocument>& document,
                               const SyncSettings& settings) {
  // Each text is written with at least its bytes: a record whose texts
  // alone are too long is refused before it is rendered.
  std::size_t text_bytes = 0;
  for (const std::optional<std::string>* text :
       {&settings.remote_url, &settings.last_prompted_ts, &settings.remind_after_ts,
        &settings.acked_ts, &settings.last_failure_ts, &settings.last_failure_reason,
        &settings.next_retry_after_ts}) {
    if (*text) text_bytes += (*text)->size();
  }
  if (text_bytes > internal::kMaxJsonBytes) return make_error(StoreError::kTooLarge);
  const bool object = holds_object(document);
  std::string text;
  try {
    // Strict: a text field holding invalid UTF-8 fails here rather than
    // reaching the file.
    text = render_document(object ? &*document : nullptr, old.bytes.size(),
                           encode_sync_settings(settings));
    // The mark stays with the document it began; a file that held none is
    // replaced by one without.
    if (object && starts_with_bom(old)) text.insert(0, kUtf8Bom);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  } catch (const Json::exception&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // What a save writes, the next load reads: a text beyond the reader's
  // limit is refused, and the old file stays.
  if (text.size() > internal::kMaxJsonBytes) return make_error(StoreError::kTooLarge);

  // The home may have vanished since the read; a failure here shows in the
  // write below, which alone decides the result.
  (void)platform::create_directories(path.parent_path());

  // Whatever settings.json holds without a JSON object in it is replaced, so
  // it is kept as settings.json.bad first (an empty file holds nothing worth
  // keeping). When it cannot be kept, settings.json is left as it is: never
  // destroy data that could not be backed up.
  if (old.kind == OldFile::Kind::kRead && !object && !old.bytes.empty()) {
    if (const std::error_code error =
            platform::replace_file_atomically(bad_copy_path(path), old.bytes)) {
      return error;
    }
  } else if (old.kind == OldFile::Kind::kUnreadable || old.kind == OldFile::Kind::kSpecial) {
    // Bytes that cannot be read cannot be copied, but they can be moved; so
    // can a pipe, socket or device (or the link to one), which the write
    // below would otherwise replace, unopened and unseen. A directory stays:
    // the write fails on it.
    if (const std::error_code error = platform::rename_file(path, bad_copy_path(path))) {
      return error;
    }
  }
  return platform::replace_file_atomically(path, text);
}

// The settings file's lock file, beside it.
fs::path lock_path_for(const fs::path& settings_file) {
  fs::path lock = settings_file;
  lock += ".lock";
  return lock;
}

// The settings lock, held for a change; an empty lock where none can be
// had at all (a read-only home, a file system without locks), since the
// change then goes on as it would without locks.
std::variant<platform::FileLock, std::error_code> lock_settings(const fs::path& settings_file,
                                                                std::stop_token stop) {
  // A free lock is taken even after a stop: the stop ends a wait, and a
  // change that needs none (a pull's outcome, after its rebase ran on to its
  // end) is not lost for it.
  auto taken = platform::FileLock::acquire(lock_path_for(settings_file),
                                           std::chrono::milliseconds(0), std::stop_token());
  if (const auto* failure = std::get_if<platform::LockFailure>(&taken);
      failure != nullptr && failure->kind == platform::LockFailure::Kind::kTimedOut) {
    taken = platform::FileLock::acquire(lock_path_for(settings_file), kLockWait, std::move(stop));
  }
  if (auto* lock = std::get_if<platform::FileLock>(&taken)) return std::move(*lock);
  switch (std::get<platform::LockFailure>(taken).kind) {
    case platform::LockFailure::Kind::kUnavailable:
      return platform::FileLock();
    case platform::LockFailure::Kind::kStopped:
      return make_error(StoreError::kStopped);
    case platform::LockFailure::Kind::kTimedOut:
      break;
  }
  return make_error(StoreError::kLockTimedOut);
}

}  // namespace

fs::path settings_path() { return home_dir() / "settings.json"; }

fs::path settings_lock_path() { return lock_path_for(settings_path()); }

SettingsUnreadable why_settings_unreadable() {
  const OldFile file = read_file(settings_path());
  if (file.kind == OldFile::Kind::kRead && starts_as_utf16(file.bytes)) {
    return SettingsUnreadable::kUtf16;
  }
  return SettingsUnreadable::kNone;
}

SyncSettings load_sync_settings() {
  const OldFile file = read_file(settings_path());
  try {
    return stored_record(parse(file));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::error_code save_sync_settings(const SyncSettings& settings) {
  return update_sync_settings([&settings](SyncSettings& record) { record = settings; });
}

std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change) {
  return update_sync_settings(change, std::stop_token());
}

std::error_code update_sync_settings(const std::function<void(SyncSettings&)>& change,
                                     std::stop_token stop) {
  // The home is resolved once: the lock, the read and the write all name
  // the same file.
  const fs::path path = settings_path();
  auto lock = lock_settings(path, std::move(stop));
  if (const auto* error = std::get_if<std::error_code>(&lock)) return *error;
  // A save that a kill cut short left its temporary file; only the holder
  // of the lock may tell which ones are left.
  platform::remove_abandoned_temp_files(path);
  platform::remove_abandoned_temp_files(bad_copy_path(path));
  // One read serves the load and the save. A file that cannot be read now
  // fails the update rather than passing the default record to `change`,
  // which would then replace the stored one.
  const OldFile old = read_file(path);
  if (old.kind == OldFile::Kind::kBusy) return old.error;
  std::optional<JsonDocument> document;
  SyncSettings record;
  try {
    document = parse(old);
    record = stored_record(document);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  change(record);
  return write_document(path, old, document, record);
}

}  // namespace zem::settings_store
