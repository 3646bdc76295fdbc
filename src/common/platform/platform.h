// The platform layer: the only code in the project that knows the operating
// system. Callers see only this header. The policy lives once in the neutral
// files (process.cpp, files.cpp, ...); the files named *_posix.cpp and
// *_windows.cpp give the OS's primitives (os.h), one set chosen by CMake.
//
// Failures are reported as std::error_code values of the OS's codes (errno on
// POSIX, GetLastError() on Windows; see os_error()), except where noted.
#ifndef ZEM_PLATFORM_PLATFORM_H_
#define ZEM_PLATFORM_PLATFORM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace zem::platform {

// ---------------------------------------------------------------------------
// Errors

// The OS's error `code` as the platform reports it. POSIX: in
// std::system_category(). Windows: in a category of the platform's own (also
// named "system") whose messages are the system's text in the user's
// language as UTF-8, on one line, without the final full stop of any script
// and with an ellipsis for each insert ("%1") that nothing fills; its
// conditions are those of std::system_category(). io_error_display_text()
// gives the same text for a code in std::system_category().
std::error_code os_error(int code) noexcept;

// ---------------------------------------------------------------------------
// Text and paths

// The path as UTF-8 text. What the OS cannot express as Unicode (invalid
// bytes on POSIX, unpaired UTF-16 surrogates on Windows) becomes U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// The path as UTF-8 text, or nullopt when it has no exact Unicode form.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 text. Invalid UTF-8 is replaced by U+FFFD.
std::filesystem::path path_from_utf8(std::string_view utf8);

// The path in double quotes with escapes, for messages: POSIX shows bytes
// that are not UTF-8 as \xNN, Windows unpaired surrogates as \u{d800}.
std::string quote_path(const std::filesystem::path& path);

// The path as an argument for Process::spawn() that names exactly this path,
// or nullopt where none can. POSIX: its bytes as they are; Windows: its
// UTF-8 form, none for a name with an unpaired UTF-16 surrogate.
std::optional<std::string> path_as_argument(const std::filesystem::path& path);

// The path that a program argument (from program_arguments()) names.
// POSIX: its bytes as they are; Windows: its UTF-8 text, each unpaired
// surrogate that program_arguments() kept back in its place (U+FFFD for
// other bytes that are not UTF-8).
std::filesystem::path path_from_argument(std::string_view argument);

// True when Process::spawn() passes `text` to the child exactly as it is.
// POSIX: always (arguments are bytes); Windows: when it is valid UTF-8.
bool passes_exactly_as_argument(std::string_view text) noexcept;

// The program's arguments after its name, as UTF-8 text, for a main() that
// gets `argc` and `argv`. POSIX: argv as it is. Windows: argv holds the ANSI
// code page's rendering, so the arguments are read from the UTF-16 command
// line instead; an unpaired surrogate is kept in the three-byte form that
// UTF-8 forbids (so the text is not valid UTF-8, and path_from_argument()
// names the path exactly).
std::vector<std::string> program_arguments(int argc, const char* const* argv);

// ---------------------------------------------------------------------------
// Environment

struct EnvUnset {};
struct EnvNotUnicode {
  // The raw value in double quotes with escapes, for messages:
  // POSIX shows invalid bytes as \xNN, Windows unpaired surrogates as \u{d800}.
  std::string quoted;
};
// A variable's value as UTF-8 text, or why there is none.
using EnvValue = std::variant<std::string, EnvUnset, EnvNotUnicode>;

// The value when the variable is set, valid Unicode and not empty; null
// otherwise.
const std::string* non_empty(const EnvValue& value) noexcept;

EnvValue get_env(std::string_view name);
// Fails with EINVAL (ERROR_INVALID_PARAMETER on Windows) for a name that is
// empty or holds '=' or NUL, or a value that holds NUL.
std::error_code set_env(std::string_view name, std::string_view value);
std::error_code unset_env(std::string_view name);

// Test support: sets a variable to a value that is not valid Unicode (POSIX:
// the given bytes; Windows: the UTF-16 code units).
std::error_code set_env_raw_for_testing(std::string_view name,
                                        const std::vector<std::uint16_t>& code_units);

// ---------------------------------------------------------------------------
// Per-user directories

// Why the OS's conventions name no per-user data directory here.
struct UserDataDirUnknown {
  // What must be set, for messages: "XDG_DATA_HOME or HOME must be set".
  std::string requirement;
  // The value of the last variable consulted (unset, empty or not Unicode).
  EnvValue value;
};

// Where the application `app` keeps its per-user data by the OS's
// conventions. Windows: %LOCALAPPDATA%\app, else
// %USERPROFILE%\AppData\Local\app (an empty USERPROFILE still counts and
// gives a relative path). Other systems: $XDG_DATA_HOME/app (absolute values
// only), else $HOME/.local/share/app. Creates nothing.
std::variant<std::filesystem::path, UserDataDirUnknown> user_data_dir(std::string_view app);

// ---------------------------------------------------------------------------
// Programs and processes

// Finds `name` in the absolute entries of PATH only: an empty, "." or other
// relative entry is skipped, so a program lying in the current directory is
// never picked. On Windows "name.exe", then "name.com", the forms that
// CreateProcessW starts without an interpreter (PATHEXT is not read), and
// entries such as "\\?\C:\bin" and "\\server\share\bin" count as absolute.
// nullopt when none is found.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

enum class StdinMode { kNullDevice, kInherit };
enum class OutputMode { kPipe, kDiscard };

// How a child's environment differs from the caller's: the variables named
// in `remove` are left out, then each of `set` is set (replacing a value
// the caller has). Built before the child starts; the caller's own
// environment is not touched. Names are compared as the OS does: byte for
// byte on POSIX, without regard to case on Windows, where the entries whose
// name begins with '=' (the current directory of each drive, "=C:") are
// always kept. A name that is empty or holds '=' or NUL, or a value that
// holds NUL, makes the start fail with invalid_argument_error's code
// (EINVAL, ERROR_INVALID_PARAMETER); on Windows also text that is not
// UTF-8 (ERROR_NO_UNICODE_TRANSLATION).
struct EnvironmentChange {
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, std::string>> set;
  bool empty() const noexcept { return remove.empty() && set.empty(); }
};

struct SpawnOptions {
  StdinMode stdin_mode = StdinMode::kNullDevice;
  // Applies to standard output and standard error alike.
  OutputMode output_mode = OutputMode::kPipe;
  // The child and everything it starts can be terminated as one unit
  // (POSIX: the child leads a new session and with it a new process group,
  // and has no controlling terminal, so a prompt there fails at once rather
  // than stopping it; Windows: a job object, whose processes all end when the
  // last handle to it closes, so that none outlives this process).
  bool own_process_group = false;
  // Windows: CREATE_NO_WINDOW. Ignored elsewhere.
  bool no_window = false;
  // The caller's environment unchanged when empty.
  EnvironmentChange environment{};
};

struct CollectedOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // True when the deadline passed before both pipes reached end of file.
  bool deadline_reached = false;
  // True when the child (own_process_group) had ended while a pipe was
  // still open: what the pipes held was read, and the read ended there,
  // since another process holds a writing end (one the child left running,
  // or a copy that a fork of the host without exec took during a start).
  bool ended_before_end_of_file = false;
};

// A started child process. Move-only. The child is not reaped until reap() or
// the destructor, so its id cannot be reused while this object exists: a
// terminate() from another thread can never hit an unrelated process. (Where
// the system would reap it by itself, no child is started: see
// children_reaped_automatically_error().)
// The child's standard input is the null device or inherited; no other
// descriptor or handle of the parent leaks into it. On Linux the child gets
// SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG), so that
// it dies with its caller: start it on a thread that outlives it.
class Process {
 public:
  // Starts `program` (an absolute path, normally from find_program_on_path)
  // with `args` after the program name, never through a shell, in the
  // caller's working directory and environment.
  static std::variant<Process, std::error_code> spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options);

  Process(Process&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      Process old(impl_);  // ends the child this one held
      impl_ = other.impl_;
      other.impl_ = nullptr;
    }
    return *this;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Terminates (forcefully) a child that was neither reaped nor waited for,
  // then reaps it.
  ~Process();

  std::uint32_t id() const noexcept;

  // Reads standard output and standard error at the same time until both
  // reach end of file, or until `deadline` (when given) passes. Retries on
  // EINTR. Closes both pipes before it returns. Without pipes it returns at
  // once with empty output. With own_process_group, also once the child has
  // ended and the pipes hold nothing more, since a writing end is then held
  // by another process (ended_before_end_of_file): POSIX: once the child
  // itself has ended (watched through a pidfd where the system has one, else
  // by waitid(WNOWAIT) between reads), whatever its group still runs (a
  // thread of the host that forks without exec copies the pipes' writing
  // ends while a start is under way); Windows: once every process of the
  // job has ended (a program that another thread started with inheritance
  // while the child was started holds them).
  std::variant<CollectedOutput, std::error_code> collect_output(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Blocks until the child has ended, without releasing its id (POSIX:
  // waitid(WNOWAIT)). May be called once before reap().
  std::error_code wait_for_exit();

  // Releases the child and returns its exit status (POSIX: a child ended by
  // a signal gives 128 + the signal number). Waits when it has not ended.
  std::variant<int, std::error_code> reap();

  // Thread-safe while this object exists and reap() has not run.
  // POSIX: sends `graceful ? SIGTERM : SIGKILL` to the child's process group
  // (own_process_group) or to the child alone. Windows: with `graceful`, asks
  // each process of the job (or the child alone) to exit with code 1 so that
  // its exit handlers run (a thread started in it at the C runtime's exit(),
  // where that lies at the same address as here, else at ExitProcess);
  // without, terminates the job (or the process) with exit code 1.
  // Has no effect on a child that has already ended.
  void terminate(bool graceful) const noexcept;

 private:
  struct Impl;
  explicit Process(Impl* impl) noexcept : impl_(impl) {}
  // From now on terminate() does nothing: the id is no longer ours.
  void mark_released() noexcept;
  Impl* impl_ = nullptr;
};

// The error Process::spawn() gives, before it starts anything, when the
// system reaps this process's children by itself as they end (POSIX: SIGCHLD
// is ignored or has SA_NOCLDWAIT): an ended child's id could then pass to an
// unrelated process while the child is still waited for or signalled. Never
// given on Windows, where the process handle holds the id.
std::error_code children_reaped_automatically_error() noexcept;

// Terminates the process with the given id, with exit code 1 on Windows
// (OpenProcess(PROCESS_TERMINATE), TerminateProcess, CloseHandle) and SIGKILL
// on POSIX. Prefer Process::terminate(), which cannot hit a reused id.
void terminate_process_by_id(std::uint32_t id) noexcept;

// What tells a process apart from a later one that got the same id: its id,
// when it started, and (POSIX) the session it belongs to.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  // Linux: clock ticks from boot to its start (/proc/<pid>/stat); Windows: its
  // creation time (FILETIME); 0 where the system tells none.
  std::uint64_t start_time = 0;
  // POSIX: its session id; Windows: 0.
  std::uint32_t session = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the running process with id `pid`; nullopt when none runs
// under it (an ended child that is not yet reaped counts as ended).
std::optional<ProcessIdentity> process_identity(std::uint32_t pid) noexcept;

// This process's identity (never nullopt where the system tells it).
std::optional<ProcessIdentity> current_process_identity() noexcept;

// True while the process that `identity` was taken of still runs: the id
// names a running process that started at the same moment.
bool is_running(const ProcessIdentity& identity) noexcept;

// The id of a running process of `session` (POSIX; it never names a process
// that has ended), or nullopt when none runs in it. Windows has no such
// sessions: always nullopt.
std::optional<std::uint32_t> live_process_in_session(std::uint32_t session) noexcept;

// What tells this boot of the system from others (Linux: the kernel's boot
// id); empty where the system tells none.
std::string boot_id();

// When the system booted, to the second; nullopt where it cannot be told.
std::optional<std::chrono::system_clock::time_point> boot_time() noexcept;

// True when an exit status from Process::reap() says a signal ended the
// child (POSIX: 128 + its number); never on Windows, whose exit codes say
// nothing of how a process ended.
bool exit_status_is_signal(int status) noexcept;

// ---------------------------------------------------------------------------
// Threads

// A thread for light work that mostly waits, such as a watchdog. It is cheap
// to start, wake and join: it has a small stack (kStackSize, of which the
// system takes a few KiB; on POSIX the process's static TLS, which glibc
// carves out of every thread's stack, comes on top, so a host with large
// thread_local storage leaves the thread its room), every signal is blocked
// in it from its start, so that no handler of the host ever runs on that
// stack, and it starts on the processor the caller runs on, so that waking
// and joining it stay there (POSIX: an affinity to that processor while it is
// in the caller's own mask, where the system has one; Windows: its ideal
// processor). The caller's own affinity, signal mask and other settings are
// left as they are. Where the system refuses the small stack or the binding
// for this host (EINVAL: glibc cannot fit an aligned thread_local block
// into it), the thread starts as a std::thread would, with the default
// stack size and unbound, its signals still blocked. Move-only; join() or
// the destructor waits for the thread to end.
class LightThread {
 public:
  // What the thread's own work needs (it touches under 15 KiB).
  static constexpr std::size_t kStackSize = std::size_t{64} * 1024;

  // Starts `body` on a new thread; the error when none can be started. An
  // exception that leaves `body` is discarded.
  static std::variant<LightThread, std::error_code> start(std::function<void()> body);

  LightThread(LightThread&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  LightThread& operator=(LightThread&& other) noexcept {
    if (this != &other) {
      LightThread old(impl_);  // joins the thread this one held
      impl_ = other.impl_;
      other.impl_ = nullptr;
    }
    return *this;
  }
  LightThread(const LightThread&) = delete;
  LightThread& operator=(const LightThread&) = delete;
  ~LightThread();

  // Waits for the thread to end; later calls return at once.
  void join() noexcept;

 private:
  struct Impl;
  explicit LightThread(Impl* impl) noexcept : impl_(impl) {}
  Impl* impl_ = nullptr;
};

// ---------------------------------------------------------------------------
// Files

struct FileRead {
  enum class Status {
    kOk,
    kAbsent,    // nothing at the path
    kNotAFile,  // a directory, pipe, device or socket: never read
    kTooLarge,  // more than the limit
    kBusy,      // held by another process so that it cannot be read now
                // (Windows: a sharing or lock violation); never on POSIX
    kFailed,    // could not be opened or read
  };
  Status status = Status::kAbsent;
  std::string bytes;  // all of the file when kOk
  // The system's error for kBusy and kFailed (empty when out of memory).
  std::error_code error;
};

// Reads the regular file at `path` (following symbolic links) when it holds
// at most `max_bytes`, for files the product does not control. The type and
// size are checked on the opened file itself, so a named pipe (which would
// block) or a device (which could be endless) swapped in at any moment is
// never read. While another process holds the file so that it cannot be
// read, the read is retried for a fraction of a second (as the rename of
// replace_file_atomically() is), then gives kBusy. Never throws.
FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept;

// Replaces the file at `path` with `contents` so that a crash at any moment
// leaves either the old file or the new one, never a mix, and a reader at
// any moment finds the one or the other whole: the bytes go to a new file
// in the same directory ("<name>.tmp-<pid>-<start>-..."), are flushed to
// disk, and that file is renamed over `path` (POSIX rename; Windows a
// rename with POSIX semantics that replaces the target
// (FileRenameInfoEx), where the file system has one, else MoveFileExW with
// MOVEFILE_REPLACE_EXISTING). An existing file keeps its permissions
// (Windows: its access rights and its hidden, system, archive and
// not-indexed attributes; alternate data streams are not kept); when
// `path` is a symbolic link, the file it names is replaced and the link
// stays. While another process holds the file in the way (Windows: open
// without delete sharing, mapped, or any open where only MoveFileExW
// renames), the rename is retried for a fraction of a second; then, where
// the holder lets others read and write, the bytes are written over the
// old ones in place and flushed. Such a write is not crash-safe, but it
// never ends as a mix either: where the system refuses to cut the file
// shorter (a mapped view), the new bytes are followed by spaces up to the
// old length, and a failed write puts the old bytes back. Success: the
// file holds `contents` (perhaps followed by spaces, after an in-place
// write). Failure: no temporary file remains and the file holds its old
// bytes (perhaps followed by spaces), except when the disk fails under an
// in-place write and again under putting the old bytes back. A process
// killed meanwhile leaves its temporary file: see
// remove_abandoned_temp_files().
std::error_code replace_file_atomically(const std::filesystem::path& path,
                                        std::string_view contents);

// Removes the temporary files that replace_file_atomically() of `path` left
// in a process that no longer runs (one killed between writing and
// renaming). Call it only while holding a lock that every writer of `path`
// takes, so that no file of a writer still at work is taken for one. A
// process id that a later process took over is told apart by its start
// time. Never fails: what cannot be removed stays.
void remove_abandoned_temp_files(const std::filesystem::path& path) noexcept;

// Renames the file (or the symbolic link) `from` to `to`, replacing a file
// there, in one step (POSIX rename; Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH). While another
// process holds either file in the way, retried for a fraction of a second
// as in replace_file_atomically(). On failure, the system's own error and
// both names as they were.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the file at `path` with `contents` in one rename, as
// replace_file_atomically() does, but without flushing to disk, keeping
// nothing of the old file, and with no in-place fallback: for state that
// need not survive a power cut. Failure leaves no temporary file.
std::error_code replace_file_quickly(const std::filesystem::path& path, std::string_view contents);

// Writes `bytes` at `offset` in the file at `path`, creating it when missing
// and never truncating it, without flushing: for records that tell a torn
// write by themselves (a checksum) and keep their previous version beside
// it. Far cheaper than a rename over an existing file, which some file
// systems turn into a flush of the new file's data.
std::error_code write_file_at(const std::filesystem::path& path, std::uint64_t offset,
                              std::string_view bytes);

// When the file at `path` (not following a symbolic link) was last
// modified, to the file system's own precision (std::filesystem gives whole
// seconds on some Windows runtimes); nullopt when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_modified_time(
    const std::filesystem::path& path) noexcept;

// Removes the file at `path` only when nothing else has it open in a way
// that stops that (Windows: it opens for delete with no sharing; POSIX: an
// open file never stops the removal). The system's error otherwise; a file
// already gone is an error equal to std::errc::no_such_file_or_directory.
std::error_code remove_file_unshared(const std::filesystem::path& path);

// Creates the directory `dir` and those of its ancestors that are missing
// (POSIX mkdir with mode 0777 under the umask; Windows CreateDirectoryW). A
// directory that is already there, or that another process makes meanwhile,
// counts as made. On failure, the OS's own error for the directory nearest
// the root that could not be made.
std::error_code create_directories(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Locks

// Why a FileLock was not taken.
struct LockFailure {
  enum class Kind {
    kTimedOut,     // another holder kept it for the whole wait
    kStopped,      // the stop token was triggered during the wait
    kUnavailable,  // the lock file cannot be opened or locked at all (read-only
                   // directory, a file system without locks): `error` says why
  };
  Kind kind = Kind::kUnavailable;
  std::error_code error;
};

// An exclusive advisory lock on a lock file, held across processes and
// between the threads of one process (POSIX: flock() on a descriptor of its
// own; Windows: LockFileEx over the whole range of offsets, on a handle of
// its own). The system releases it when the holder dies, so a lock is never
// stale; the lock file is created when missing and never truncated or
// deleted (a deleted and re-created file would let a second holder in); its
// handle is not inherited by child processes. A lock file that is there but
// cannot be opened for writing (a read-only home or repository) is locked
// through a handle that only reads. Within one process the holders
// also exclude each other by the lock file's identity, so that threads are
// kept apart even where the file system's locks belong to the process (a
// network file system that emulates flock() with record locks). Not
// re-entrant: a second acquire of a lock that this thread holds waits for
// itself. Move-only; the destructor releases it.
class FileLock {
 public:
  // Takes the lock on `path`, waiting while another holder has it, at most
  // `max_wait` and only until `stop` is triggered. The wait polls with
  // pauses growing from a few milliseconds to 50 ms, and ends at once when
  // the lock is released in this process or `stop` is triggered; a stop
  // requested before the call gives kStopped without trying. A max_wait of
  // zero (or less) tries once.
  static std::variant<FileLock, LockFailure> acquire(const std::filesystem::path& path,
                                                     std::chrono::milliseconds max_wait,
                                                     std::stop_token stop = {});

  FileLock() = default;
  FileLock(FileLock&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      native_ = other.native_;
      other.native_ = kNone;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const noexcept { return native_ != kNone; }
  // Unlocks and closes the lock file; later calls do nothing.
  void release() noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t native) noexcept : native_(native) {}
  std::intptr_t native_ = kNone;
};

// ---------------------------------------------------------------------------
// Signals and the terminal, for a program's main() (signals.cpp,
// signals_*.cpp, terminal_*.cpp)

// Sets back what a parent may have left to the program and what it relies
// on; call it first. POSIX: SIGCHLD to its default action (an ignored SIGCHLD
// survives exec, and the system would then reap children behind the
// program's back, so that no git could be run), and SIGPIPE ignored, so that
// a write to a pipe that nobody reads fails with an error the program reports
// instead of ending it halfway. The children that Process::spawn() starts
// get the handled signals, SIGPIPE, SIGCHLD, SIGTERM and the other signals a
// parent commonly ignores at their default; any other ignored signal stays
// ignored, as exec keeps it. Windows: nothing to do.
void reset_inherited_signal_dispositions() noexcept;

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is a terminal that a person reads (POSIX: isatty();
// Windows: a console).
bool is_terminal(StandardStream stream) noexcept;

// A stream buffer for the standard stream where it is a console that takes
// text rather than bytes (Windows: GetConsoleMode succeeds): everything
// written to it reaches the console at once as UTF-16 (WriteConsoleW),
// whole UTF-8 sequences at a time, without a change of the console's code
// page; invalid UTF-8 shows as U+FFFD. A write the console refuses fails the
// stream. nullptr for any other stream (pipes and files take UTF-8 bytes as
// they are), and always on POSIX, whose terminals take UTF-8 bytes too.
std::unique_ptr<std::streambuf> console_text_buffer(StandardStream stream);

// The width in columns of the terminal that the stream writes to, asked
// anew on each call (POSIX: TIOCGWINSZ; Windows: the console's window);
// nullopt when it is no terminal or does not say.
std::optional<int> terminal_columns(StandardStream stream) noexcept;

// True when the stream was open. POSIX: a closed one gets the null device in
// its place, so that no file the program opens later takes its number and
// receives what is written to the stream. Windows: false when the program
// has no handle for it.
bool ensure_standard_stream_open(StandardStream stream) noexcept;

// A request from outside that the program end.
enum class StopSignal {
  kInterrupt,  // POSIX SIGINT; Windows Ctrl+C and Ctrl+Break
  kTerminate,  // POSIX SIGTERM; Windows log-off and shut-down
  kHangUp,     // POSIX SIGHUP; Windows the console being closed
};

// The exit status that shells expect of a program that the signal ended:
// 128 + the POSIX signal's number (130, 143, 129), on every OS.
int exit_status_after(StopSignal signal) noexcept;

// While it exists, the stop signals do not end the program: each calls
// `on_stop`, on a thread that is not the one the signal interrupted (POSIX: a
// thread of its own, which the signal handler wakes through a pipe; Windows:
// the thread the system starts for a console control event), so `on_stop`
// may lock and allocate. A signal that the program inherited as ignored (the
// background job of a shell without job control, nohup) stays ignored.
// Windows: after a console close, log-off or shut-down the system ends the
// program as soon as the handler returns, so there it does not return: after
// `on_stop` it waits until the handler is removed (the program's work is
// over) or 3 s have passed, flushes the C streams and ends the process with
// exit_status_after() of the event (129, or 143 for log-off and shut-down).
// The removal then does not return either, and never waits for the console
// lock that the event's thread holds.
// One at a time per process; move-only; the destructor puts back what was
// there before.
class StopSignalHandler {
 public:
  // The OS's error when the handlers cannot be installed;
  // device_or_resource_busy while another one exists.
  static std::variant<StopSignalHandler, std::error_code> install(
      std::function<void(StopSignal)> on_stop);

  StopSignalHandler(StopSignalHandler&& other) noexcept : active_(other.active_) {
    other.active_ = false;
  }
  StopSignalHandler& operator=(StopSignalHandler&& other) noexcept {
    if (this != &other) {
      remove();
      active_ = other.active_;
      other.active_ = false;
    }
    return *this;
  }
  StopSignalHandler(const StopSignalHandler&) = delete;
  StopSignalHandler& operator=(const StopSignalHandler&) = delete;
  ~StopSignalHandler() { remove(); }

 private:
  StopSignalHandler() noexcept : active_(true) {}
  void remove() noexcept;
  bool active_ = false;
};

}  // namespace zem::platform

#endif  // ZEM_PLATFORM_PLATFORM_H_
