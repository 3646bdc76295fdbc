// Private to the platform layer: the primitives that each operating system
// provides, in neutral types. The neutral files (process.cpp, files.cpp,
// environment.cpp, program_search.cpp, paths.cpp) hold the policy once on
// top of them; the files named *_posix.cpp and *_windows.cpp implement
// them, and CMake builds one set. Only truly OS-independent code belongs in
// the neutral files; a primitive does one thing and decides nothing that
// both systems share.
#ifndef ZEM_PLATFORM_OS_H_
#define ZEM_PLATFORM_OS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"

namespace zem::platform::os {

// The error for a name, value or argument the OS cannot take (EINVAL,
// ERROR_INVALID_PARAMETER).
std::error_code invalid_argument_error() noexcept;

std::uint32_t current_process_id() noexcept;

// When this process started, in the system's own units (Linux: clock ticks
// since boot; Windows: the creation FILETIME); 0 when it cannot be told.
// With the id it names the process: an id that a later process took over
// has another start.
std::uint64_t current_process_start() noexcept;

// False when no process with id `pid` runs, or the one that runs started at
// another time than `start` (a nonzero start that it can compare); true
// when it runs, or when that cannot be told.
bool process_runs(std::uint32_t pid, std::uint64_t start) noexcept;

// `base` and one more component with the platform's separator between them,
// unless `base` is empty or already ends with a separator (paths.cpp).
// (path's operator/ puts none after a bare drive such as "C:", which would
// make the result drive-relative.)
std::filesystem::path join_component(std::filesystem::path base, std::string_view component);

// ---------------------------------------------------------------------------
// Environment (env_*.cpp). Called with a name that valid_env_name() accepts.

EnvValue get_env(std::string_view name);
// `value` holds no NUL.
std::error_code set_env(std::string_view name, std::string_view value);
std::error_code unset_env(std::string_view name);
std::error_code set_env_raw(std::string_view name, const std::vector<std::uint16_t>& code_units);

// ---------------------------------------------------------------------------
// Program search (program_search_*.cpp)

using NativeString = std::filesystem::path::string_type;
using NativeStringView = std::basic_string_view<std::filesystem::path::value_type>;

// The file names under which a program called `name` may lie in a search
// directory, in the order to try; empty when `name` cannot name one (it is
// empty, holds a directory separator or a NUL).
std::vector<NativeString> program_file_names(std::string_view name);
// The search path's raw value; nullopt when it is not set.
std::optional<NativeString> search_path();
// What separates the search path's entries.
std::filesystem::path::value_type search_path_separator() noexcept;
// The directory an entry names, without the quotes the OS allows around it.
NativeStringView unquote_search_entry(NativeStringView entry) noexcept;
// True for an entry that names the same directory whatever the current
// directory and drive are (Windows: also the \\?\ and \\server\share forms,
// which std::filesystem does not count as absolute).
bool is_absolute_search_entry(const std::filesystem::path& dir) noexcept;
// True for a file that can be started as it is.
bool is_program_file(const std::filesystem::path& file);

// ---------------------------------------------------------------------------
// Child processes (process_*.cpp, pipes_*.cpp)

// The OS's own record of a child: its id, handles and our ends of its pipes.
struct Child;
struct ChildDeleter {
  // Closes whatever the child record still holds; ends nothing.
  void operator()(Child* child) const noexcept;
};
using ChildPtr = std::unique_ptr<Child, ChildDeleter>;

// `options.environment` has been checked: valid names, no NUL in a value.
std::variant<ChildPtr, std::error_code> spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options);

// The name of an environment entry "NAME=VALUE": up to the first '=' after
// its first character, so that Windows' "=C:=C:\dir" is named "=C:" (a
// name no change can give, since none holds '=').
template <typename Char>
std::basic_string_view<Char> env_entry_name(std::basic_string_view<Char> entry) noexcept {
  const std::size_t eq = entry.find(Char('='), 1);
  return entry.substr(0, eq);
}

// The entries of an environment (in the OS's text) with a change applied:
// every entry whose name `same_name` matches one of `remove` or of `set`
// leaves, then each of `set` is added as "NAME=VALUE", in order.
template <typename Char, typename SameName>
std::vector<std::basic_string<Char>> changed_environment(
    std::vector<std::basic_string<Char>> entries,
    const std::vector<std::basic_string<Char>>& remove,
    const std::vector<std::pair<std::basic_string<Char>, std::basic_string<Char>>>& set,
    SameName same_name) {
  using View = std::basic_string_view<Char>;
  const auto named = [&](View name) {
    for (const auto& r : remove) {
      if (same_name(name, View(r))) return true;
    }
    for (const auto& setting : set) {
      if (same_name(name, View(setting.first))) return true;
    }
    return false;
  };
  std::vector<std::basic_string<Char>> out;
  out.reserve(entries.size() + set.size());
  for (auto& entry : entries) {
    if (!named(env_entry_name(View(entry)))) out.push_back(std::move(entry));
  }
  for (const auto& setting : set) {
    const View name(setting.first);
    // A later setting of the same name wins.
    std::erase_if(out,
                  [&](const auto& entry) { return same_name(env_entry_name(View(entry)), name); });
    std::basic_string<Char> entry = setting.first;
    entry.push_back(Char('='));
    entry += setting.second;
    out.push_back(std::move(entry));
  }
  return out;
}

std::uint32_t child_id(const Child& child) noexcept;

// Reads both pipes until each reaches end of file, or until `deadline`
// passes (then sets `out.deadline_reached`); leaves the pipes open.
std::error_code drain_pipes(Child& child,
                            std::optional<std::chrono::steady_clock::time_point> deadline,
                            CollectedOutput& out);
void close_pipes(Child& child) noexcept;

// Blocks until the child has ended; its id stays ours.
std::error_code wait_for_exit(Child& child);
// True when wait_for_exit() failed because someone else reaped the child:
// its id may already belong to another process.
bool reaped_elsewhere(const std::error_code& error) noexcept;
// The exit status of an ended child (POSIX: 128 + the signal number for a
// child ended by a signal), read while its id is still ours.
std::variant<int, std::error_code> exit_status(Child& child);
// Gives up the ended child's id and the handles that hold it.
std::error_code release(Child& child);
// Ends the child (or its group or job) now, gracefully where the OS knows
// how; only called while the id is ours.
void terminate(const Child& child, bool graceful) noexcept;
// The error for a child that is gone or no longer ours.
std::error_code no_child_error() noexcept;

// A wait without end, for wait_ms_until().
constexpr std::int64_t kNoTimeLimit = -1;
// What is left until `deadline` as a wait in whole milliseconds, rounded up
// so that a wait never wakes just before it, and at most `longest`;
// kNoTimeLimit without a deadline; nullopt once it has passed.
std::optional<std::int64_t> wait_ms_until(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::int64_t longest);

// ---------------------------------------------------------------------------
// Threads (thread_*.cpp)

// What a started thread runs: entry(arg). It must outlive the thread.
struct ThreadStart {
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};
// A started thread: a pthread_t on POSIX, a HANDLE on Windows.
using NativeThread = std::uintptr_t;

// Starts a thread for LightThread: a stack of `stack_size` bytes for the
// thread's own use (at least the system's minimum; on POSIX the process's
// static TLS on top; on Windows a reservation), every signal blocked, on the
// caller's processor where the system allows.
std::variant<NativeThread, std::error_code> start_light_thread(const ThreadStart& start,
                                                               std::size_t stack_size);
// Waits for the thread to end and gives up what holds it.
void join_thread(NativeThread thread) noexcept;

// ---------------------------------------------------------------------------
// Files (files_*.cpp)

// An open file: a descriptor on POSIX, a HANDLE on Windows, kept as an
// integer so that the neutral code can own it. Move-only.
class File {
 public:
  static constexpr std::intptr_t kNone = -1;

  File() = default;
  explicit File(std::intptr_t native) noexcept : native_(native) {}
  File(File&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      (void)close();
      native_ = other.native_;
      other.native_ = kNone;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)close(); }

  bool is_open() const noexcept { return native_ != kNone; }
  std::intptr_t native() const noexcept { return native_; }
  // Gives up ownership: the caller closes what it returns.
  std::intptr_t release() noexcept {
    const std::intptr_t native = native_;
    native_ = kNone;
    return native;
  }
  // Closes once, and tells what the close itself reported.
  std::error_code close() noexcept;

 private:
  std::intptr_t native_ = kNone;
};

// Opens the file at `path` for reading when it is a regular file, checked
// on the opened file itself, and gives its size: kOk, kAbsent, kNotAFile,
// kBusy or kFailed, with the system's error in `error` for the last two.
FileRead::Status open_regular_file(const std::filesystem::path& path, File* file,
                                   std::uintmax_t* size, std::error_code* error) noexcept;
// True for an open or read failure that another process holding the file
// causes and that ends when it lets go (Windows: sharing and lock
// violations). Never on POSIX, where an open file stops no reader.
bool read_blocked_by_another(const std::error_code& error) noexcept;
// Reads what is there, up to `size` bytes; 0 at end of file.
std::variant<std::size_t, std::error_code> read_some(const File& file, char* buffer,
                                                     std::size_t size) noexcept;

// The file that a replacement of `path` writes, and what the new file takes
// over from the old one.
struct ReplaceTarget {
  // After following symbolic links: the link stays, the file it names is
  // replaced.
  std::filesystem::path file;
  // POSIX: the old file's mode; Windows: the attributes the new file gets.
  std::optional<std::uint32_t> kept;
  // Whether there was a file to replace when the target was examined.
  bool exists = false;
  // Windows: the old file's access rights (a self-relative security
  // descriptor holding its DACL), which the new file gets; empty where the
  // file system keeps none. Unused on POSIX.
  std::vector<unsigned char> rights;
};
// Fails for a path that names a directory or cannot be examined.
std::variant<ReplaceTarget, std::error_code> replace_target(const std::filesystem::path& path);
// Creates `temp`, which must not exist yet; already_exists() tells that
// failure from the others.
std::error_code create_new_file(const std::filesystem::path& temp, const ReplaceTarget& target,
                                File* file);
bool already_exists(const std::error_code& error) noexcept;
std::error_code already_exists_error() noexcept;
std::error_code write_all(const File& file, std::string_view bytes);
// Flushes the file's bytes to the disk.
std::error_code flush_to_disk(const File& file);
// Gives the new file what it keeps from the old one, where that is not done
// when it is created.
std::error_code carry_over(const File& file, const ReplaceTarget& target);
// Puts `temp` in the target file's place in one step (POSIX rename; Windows
// a rename with POSIX semantics that replaces the target, which a reader
// holding it with delete sharing does not stop, where the file system has
// one, else MoveFileExW with MOVEFILE_REPLACE_EXISTING).
std::error_code rename_over(const std::filesystem::path& temp, const ReplaceTarget& target);
// True for a failure of rename_over() that another process holding the
// target open causes, and that ends when it lets go (Windows: sharing and
// lock violations, and the access denied of a file open without delete
// sharing). Never on POSIX, where an open file does not stop a rename.
bool held_by_another(const std::error_code& error) noexcept;
// Writes `bytes` over the existing target file through an open of its own
// and flushes it to the disk, so that it never ends as a mix: a file longer
// than `bytes` is cut after them or, where the system refuses the cut (a
// mapped view), keeps its length with spaces after `bytes` (JSON allows
// trailing white space); a shorter one is first lengthened with spaces
// after the old bytes. Empty: the file holds the new bytes. An error: it
// holds the old ones (perhaps followed by spaces), put back when a write or
// the flush failed after the first new byte, unless putting them back fails
// as well. Not atomic: only for a file that another process holds so that
// it cannot be replaced.
std::error_code write_in_place(const ReplaceTarget& target, std::string_view bytes);
void remove_file(const std::filesystem::path& path) noexcept;
// Makes a rename in the target's directory durable where the rename itself
// does not; a failure loses nothing the caller could act on.
void sync_directory(const ReplaceTarget& target);

// Renames `from` to `to` in one step, replacing a file there (POSIX
// rename; Windows MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH). A symbolic link is moved as a link.
std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the one directory `dir`; its parent must exist.
std::error_code make_directory(const std::filesystem::path& dir);
// True when `dir` names a directory (after following symbolic links).
bool is_directory(const std::filesystem::path& dir) noexcept;
// True for the error of a make_directory() whose parent does not exist.
bool parent_missing(const std::error_code& error) noexcept;

// ---------------------------------------------------------------------------
// The console (terminal_*.cpp)

// True when the standard stream is a console that takes text as Unicode
// rather than bytes (Windows: GetConsoleMode succeeds). Never on POSIX,
// where a terminal takes the UTF-8 bytes as they are.
bool is_console(StandardStream stream) noexcept;
// Writes `utf8` (whole sequences; invalid bytes show as U+FFFD) to the
// stream's console, all of it, without changing the console's code page.
std::error_code write_console(StandardStream stream, std::string_view utf8);

// ---------------------------------------------------------------------------
// Locks (lock_*.cpp)

// Opens the lock file at `path` for FileLock, creating it when missing and
// never truncating it; the handle is not inherited by child processes.
std::error_code open_lock_file(const std::filesystem::path& path, File* file);
// True for an open_lock_file() failure that ends when another holder of the
// lock file lets go (Windows: a sharing violation). Never on POSIX.
bool lock_file_busy(const std::error_code& error) noexcept;

enum class LockAttempt { kLocked, kBusy, kFailed };
// Tries the exclusive lock on the open lock file without waiting (POSIX:
// flock(); Windows: LockFileEx over the whole range of offsets). kBusy
// while another holder has it; kFailed, with `error`, when the file or its
// file system cannot be locked at all.
LockAttempt try_lock_file(const File& file, std::error_code* error) noexcept;

// What tells one file from another on the system, so that two opens of the
// same lock file (also under two names) compare equal.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::variant<FileIdentity, std::error_code> file_identity(const File& file) noexcept;

// Gives up the lock held through `native` (a File's handle) and closes it.
// POSIX: by the close alone, so that a descriptor that a child started by
// fork() shares keeps the lock until it is closed there too.
void close_lock_file(std::intptr_t native) noexcept;

// ---------------------------------------------------------------------------
// Stop signals (signals_*.cpp)

// Installs the OS's handlers for the stop signals; each signal then calls
// `deliver` on a thread where it may lock and allocate. Called once at a
// time.
std::error_code start_stop_signals(void (*deliver)(StopSignal)) noexcept;
// Puts back the handlers that were there before. POSIX: no `deliver` call
// is made after it returns; Windows: one that a console event had already
// begun may still come, which the caller ignores; after a console close,
// log-off or shut-down it does not return: it lets the handler end the
// program.
void stop_stop_signals() noexcept;

}  // namespace zem::platform::os

#endif  // ZEM_PLATFORM_OS_H_
