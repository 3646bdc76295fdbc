// The platform layer on Windows. All text crosses the API as UTF-16; the
// conversions are our own so that unpaired surrogates never throw.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::platform {
namespace {

std::error_code win_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return win_error(GetLastError()); }

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks UTF-16 text: calls on_char for each code point and on_lone for each
// unpaired surrogate.
template <typename OnChar, typename OnLone>
void walk_utf16(std::wstring_view s, OnChar on_char, OnLone on_lone) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<char32_t>(static_cast<std::uint16_t>(s[i]));
    if (is_high_surrogate(u) && i + 1 < s.size()) {
      const auto next = static_cast<char32_t>(static_cast<std::uint16_t>(s[i + 1]));
      if (is_low_surrogate(next)) {
        on_char(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (is_high_surrogate(u) || is_low_surrogate(u)) {
      on_lone(u);
    } else {
      on_char(u);
    }
  }
}

// UTF-16 as UTF-8 with U+FFFD for each unpaired surrogate; `*exact` tells
// whether there was none.
std::string wide_to_utf8(std::wstring_view s, bool* exact = nullptr) {
  std::string out;
  out.reserve(s.size());
  bool clean = true;
  walk_utf16(
      s, [&](char32_t c) { append_utf8(out, c); },
      [&](char32_t) {
        append_utf8(out, 0xFFFD);
        clean = false;
      });
  if (exact != nullptr) *exact = clean;
  return out;
}

// Valid UTF-8 (after U+FFFD replacement) as UTF-16.
std::wstring utf8_to_wide(std::string_view text) {
  const std::string valid = decode_utf8_lossy(text);
  std::wstring out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto b0 = static_cast<unsigned char>(valid[i]);
    const auto cont = [&](std::size_t k) {
      return static_cast<char32_t>(static_cast<unsigned char>(valid[i + k]) & 0x3F);
    };
    char32_t c = 0;
    if (b0 < 0x80) {
      c = b0;
      i += 1;
    } else if (b0 < 0xE0) {
      c = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
      i += 2;
    } else if (b0 < 0xF0) {
      c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
      i += 3;
    } else {
      c = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
      i += 4;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// UTF-8 that must arrive unchanged (names, values, arguments): invalid
// UTF-8 is an error rather than silently different text.
bool utf8_to_wide_exact(std::string_view text, std::wstring* out) {
  if (!is_valid_utf8(text)) return false;
  *out = utf8_to_wide(text);
  return true;
}

// The UTF-16 text quoted as quote_escaped() does, with each unpaired
// surrogate written as \u{d800}.
std::string quote_wide(std::wstring_view s) {
  std::string out = "\"";
  std::string run;
  const auto flush = [&] {
    if (run.empty()) return;
    const std::string q = quote_escaped(run);
    out.append(q, 1, q.size() - 2);
    run.clear();
  };
  walk_utf16(
      s, [&](char32_t c) { append_utf8(run, c); },
      [&](char32_t u) {
        flush();
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
        out += buf;
      });
  flush();
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Environment

bool valid_env_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The variable's UTF-16 value, or nullopt when it is not set.
std::optional<std::wstring> get_env_wide(const std::wstring& name) {
  std::wstring value(128, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value also gives 0, but leaves the error unset.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n is the size needed, with the NUL
  }
}

// Sets (or with `value` null removes) a variable in the process environment
// and in the C runtime's copy, which getenv() and some library code read.
std::error_code set_env_wide(const std::wstring& name, const std::wstring* value) {
  // The runtime first: _wputenv also writes the process environment, and
  // removes the variable for an empty value, which the call below undoes.
  std::wstring assignment = name + L"=";
  if (value != nullptr) assignment += *value;
  (void)_wputenv(assignment.c_str());
  if (!SetEnvironmentVariableW(name.c_str(), value == nullptr ? nullptr : value->c_str())) {
    const DWORD e = GetLastError();
    if (value == nullptr && e == ERROR_ENVVAR_NOT_FOUND) return {};
    return win_error(e);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Handles and pipes

void close_handle(HANDLE& h) noexcept {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

std::atomic<unsigned> pipe_counter{0};

// A pipe whose reading end (ours) is overlapped and not inheritable, and
// whose writing end (the child's) is inheritable. Anonymous pipes cannot do
// overlapped I/O, hence a uniquely named one.
std::error_code make_pipe(HANDLE* read_end, HANDLE* write_end) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  for (int attempt = 0; attempt < 16; ++attempt) {
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"\\\\.\\pipe\\zem-%lu-%u-%llu",
                  static_cast<unsigned long>(GetCurrentProcessId()), pipe_counter.fetch_add(1),
                  static_cast<unsigned long long>(GetTickCount64()));
    HANDLE server = CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        64 * 1024, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) continue;  // name taken
      return win_error(e);
    }
    HANDLE client = CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      const std::error_code ec = last_error();
      CloseHandle(server);
      return ec;
    }
    *read_end = server;
    *write_end = client;
    return {};
  }
  return win_error(ERROR_PIPE_BUSY);
}

HANDLE open_null_device(DWORD access) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Appends `arg` to a command line so that the C runtime's argument parsing
// gives it back unchanged: quotes around it when it is empty or holds
// blanks or quotes, a backslash before each quote, and backslashes doubled
// where a quote follows them.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!line.empty()) line.push_back(L' ');
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

class SpawnResources {
 public:
  SpawnResources() = default;
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    close_handle(child_in);
    close_handle(child_out);
    close_handle(child_err);
    close_handle(out_read);
    close_handle(err_read);
    close_handle(job);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  std::vector<unsigned char> attribute_storage;
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
  HANDLE job = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Text and paths

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return wide_to_utf8(path.native());
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  bool exact = false;
  std::string text = wide_to_utf8(path.native(), &exact);
  if (!exact) return std::nullopt;
  return text;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(utf8_to_wide(utf8));
}

// ---------------------------------------------------------------------------
// Environment

EnvValue get_env(std::string_view name) {
  std::wstring wname;
  if (!valid_env_name(name) || !utf8_to_wide_exact(name, &wname)) return EnvUnset{};
  const std::optional<std::wstring> value = get_env_wide(wname);
  if (!value) return EnvUnset{};
  bool exact = false;
  std::string text = wide_to_utf8(*value, &exact);
  if (!exact) return EnvNotUnicode{quote_wide(*value)};
  return text;
}

std::error_code set_env(std::string_view name, std::string_view value) {
  if (!valid_env_name(name) || value.find('\0') != std::string_view::npos) {
    return win_error(ERROR_INVALID_PARAMETER);
  }
  std::wstring wname;
  std::wstring wvalue;
  if (!utf8_to_wide_exact(name, &wname) || !utf8_to_wide_exact(value, &wvalue)) {
    return win_error(ERROR_NO_UNICODE_TRANSLATION);
  }
  return set_env_wide(wname, &wvalue);
}

std::error_code unset_env(std::string_view name) {
  if (!valid_env_name(name)) return win_error(ERROR_INVALID_PARAMETER);
  std::wstring wname;
  if (!utf8_to_wide_exact(name, &wname)) return win_error(ERROR_NO_UNICODE_TRANSLATION);
  return set_env_wide(wname, nullptr);
}

std::error_code set_env_raw_for_testing(std::string_view name,
                                        const std::vector<std::uint16_t>& code_units) {
  if (!valid_env_name(name) ||
      std::find(code_units.begin(), code_units.end(), 0) != code_units.end()) {
    return win_error(ERROR_INVALID_PARAMETER);
  }
  std::wstring wname;
  if (!utf8_to_wide_exact(name, &wname)) return win_error(ERROR_NO_UNICODE_TRANSLATION);
  std::wstring wvalue;
  wvalue.reserve(code_units.size());
  for (const std::uint16_t u : code_units) wvalue.push_back(static_cast<wchar_t>(u));
  return set_env_wide(wname, &wvalue);
}

// ---------------------------------------------------------------------------
// Programs and processes

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  std::wstring wname;
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos ||
      !utf8_to_wide_exact(name, &wname) || wname.find(L'\0') != std::wstring::npos) {
    return std::nullopt;
  }
  const std::optional<std::wstring> path_var = get_env_wide(L"PATH");
  if (!path_var) return std::nullopt;

  // The forms CreateProcessW starts directly; a name with an extension of
  // its own is taken as it is.
  std::vector<std::wstring> candidates;
  if (std::filesystem::path(wname).has_extension()) {
    candidates.push_back(wname);
  } else {
    candidates.push_back(wname + L".exe");
    candidates.push_back(wname + L".com");
  }

  std::wstring_view rest(*path_var);
  while (true) {
    const std::size_t semicolon = rest.find(L';');
    std::wstring_view entry = rest.substr(0, semicolon);
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // Only absolute entries ("C:\dir", "\\server\share\dir"): a relative
    // one, "C:dir" or "\dir" depends on the current directory or drive.
    const std::filesystem::path dir(entry);
    if (!entry.empty() && dir.is_absolute()) {
      for (const std::wstring& candidate : candidates) {
        std::filesystem::path file = dir / candidate;
        const DWORD attrs = GetFileAttributesW(file.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
          return file;
        }
      }
    }
    if (semicolon == std::wstring_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

struct Process::Impl {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
  DWORD pid = 0;
  // Set under `kill_mutex` before the handles close, so that terminate()
  // never uses a closed handle.
  std::atomic<bool> released{false};
  std::mutex kill_mutex;

  void close_pipes() noexcept {
    close_handle(out_read);
    close_handle(err_read);
  }
};

Process::~Process() {
  if (impl_ == nullptr) return;
  impl_->close_pipes();
  if (!impl_->released.load()) {
    terminate(false);
    (void)reap();
  }
  delete impl_;
}

std::variant<Process, std::error_code> Process::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  const std::wstring& application = program.native();
  if (application.empty() || application.find(L'\0') != std::wstring::npos) {
    return win_error(ERROR_INVALID_PARAMETER);
  }
  // argv[0] is parsed without backslash escapes; a program path holds no
  // quote, so quotes around it are enough.
  std::wstring command_line = L"\"" + application + L"\"";
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return win_error(ERROR_INVALID_PARAMETER);
    std::wstring warg;
    if (!utf8_to_wide_exact(arg, &warg)) return win_error(ERROR_NO_UNICODE_TRANSLATION);
    append_quoted(command_line, warg);
  }

  SpawnResources r;
  if (options.stdin_mode == StdinMode::kInherit) {
    const HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &r.child_in, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      r.child_in = nullptr;  // no standard input of our own to pass on
    }
  }
  if (r.child_in == nullptr) {
    r.child_in = open_null_device(GENERIC_READ);
    if (r.child_in == INVALID_HANDLE_VALUE) {
      r.child_in = nullptr;
      return last_error();
    }
  }
  if (options.output_mode == OutputMode::kPipe) {
    if (const std::error_code ec = make_pipe(&r.out_read, &r.child_out); ec) return ec;
    if (const std::error_code ec = make_pipe(&r.err_read, &r.child_err); ec) return ec;
  } else {
    r.child_out = open_null_device(GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    if (r.child_out == INVALID_HANDLE_VALUE) {
      r.child_out = nullptr;
      return last_error();
    }
  }

  // Only the child's standard handles are inherited, whatever else in this
  // process is inheritable.
  HANDLE inherited[3] = {r.child_in, r.child_out, r.child_err};
  const std::size_t inherited_count = r.child_err != nullptr ? 3 : 2;
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  r.attribute_storage.resize(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return last_error();
  r.attributes = attributes;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return last_error();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = r.child_in;
  startup.StartupInfo.hStdOutput = r.child_out;
  startup.StartupInfo.hStdError = r.child_err != nullptr ? r.child_err : r.child_out;
  startup.lpAttributeList = attributes;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  if (options.own_process_group) {
    // Suspended until it is in the job, so that nothing it starts escapes.
    r.job = CreateJobObjectW(nullptr, nullptr);
    if (r.job == nullptr) return last_error();
    flags |= CREATE_SUSPENDED;
  }

  std::vector<wchar_t> command_buffer(command_line.begin(), command_line.end());
  command_buffer.push_back(L'\0');
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_buffer.data(), nullptr, nullptr, TRUE, flags,
                      nullptr, nullptr, &startup.StartupInfo, &info)) {
    return last_error();
  }
  if (r.job != nullptr) {
    if (!AssignProcessToJobObject(r.job, info.hProcess)) {
      const std::error_code ec = last_error();
      TerminateProcess(info.hProcess, 1);
      WaitForSingleObject(info.hProcess, INFINITE);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      return ec;
    }
    ResumeThread(info.hThread);
  }
  CloseHandle(info.hThread);

  auto* impl = new Impl;
  impl->process = info.hProcess;
  impl->pid = info.dwProcessId;
  impl->job = r.job;
  impl->out_read = r.out_read;
  impl->err_read = r.err_read;
  r.job = nullptr;
  r.out_read = nullptr;
  r.err_read = nullptr;
  // The child's ends close with `r`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return Process(impl);
}

std::uint32_t Process::id() const noexcept {
  return impl_ == nullptr ? 0 : static_cast<std::uint32_t>(impl_->pid);
}

namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// One pipe being drained with overlapped reads. Each read goes into the
// reader's own fixed buffer and is appended to the sink when it completes:
// the buffer must stay put while the system writes into it, which a growing
// string cannot promise.
struct PipeReader {
  HANDLE* pipe = nullptr;
  std::string* sink = nullptr;
  HANDLE event = nullptr;
  OVERLAPPED overlapped{};
  bool pending = false;
  std::vector<char> buffer;  // kReadChunk bytes, made before the first read

  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Also on the way out of an exception: no read may outlive its buffer.
  ~PipeReader() {
    abandon();
    close_handle(event);
  }

  bool open() const { return *pipe != nullptr; }

  // Settles a read that completed with `ok`; false with `*failure` set for
  // an error, and the pipe closed at end of file.
  bool finish(BOOL ok, DWORD got, std::error_code* failure) {
    pending = false;
    if (!ok) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) {
        close_handle(*pipe);
        return true;
      }
      if (e == ERROR_OPERATION_ABORTED) return true;
      *failure = win_error(e);
      return false;
    }
    sink->append(buffer.data(), got);
    return true;
  }

  // Starts reads until one is pending; false with `*failure` for an error.
  bool start(std::error_code* failure) {
    while (open() && !pending) {
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event;
      ResetEvent(event);
      DWORD got = 0;
      if (ReadFile(*pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped)) {
        const BOOL ok = GetOverlappedResult(*pipe, &overlapped, &got, FALSE);
        if (!finish(ok, got, failure)) return false;
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return true;
      }
      if (!finish(FALSE, 0, failure)) return false;
    }
    return true;
  }

  // Stops a pending read and waits until the system no longer writes into
  // the buffer; what it had read is kept.
  void cancel() {
    if (!pending) return;
    CancelIoEx(*pipe, &overlapped);
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(*pipe, &overlapped, &got, TRUE);
    std::error_code ignored;
    finish(ok, got, &ignored);
  }

  // The same, dropping what it had read; allocates nothing.
  void abandon() noexcept {
    if (!pending) return;
    CancelIoEx(*pipe, &overlapped);
    DWORD got = 0;
    GetOverlappedResult(*pipe, &overlapped, &got, TRUE);
    pending = false;
  }
};

}  // namespace

std::variant<CollectedOutput, std::error_code> Process::collect_output(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  CollectedOutput result;
  if (impl_ == nullptr) return result;
  PipeReader readers[2];
  readers[0].pipe = &impl_->out_read;
  readers[0].sink = &result.stdout_bytes;
  readers[1].pipe = &impl_->err_read;
  readers[1].sink = &result.stderr_bytes;
  std::error_code failure;
  for (PipeReader& reader : readers) {
    if (!reader.open()) continue;
    reader.buffer.resize(kReadChunk);
    reader.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (reader.event == nullptr) failure = last_error();
  }

  while (!failure) {
    for (PipeReader& reader : readers) {
      if (!failure) reader.start(&failure);
    }
    if (failure) break;
    HANDLE events[2];
    PipeReader* waiting[2];
    DWORD count = 0;
    for (PipeReader& reader : readers) {
      if (!reader.pending) continue;
      events[count] = reader.event;
      waiting[count] = &reader;
      ++count;
    }
    if (count == 0) break;  // both at end of file

    DWORD timeout = INFINITE;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        result.deadline_reached = true;
        break;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    const DWORD woke = WaitForMultipleObjects(count, events, FALSE, timeout);
    if (woke == WAIT_TIMEOUT) continue;  // the deadline check above decides
    if (woke >= WAIT_OBJECT_0 + count) {
      failure = last_error();
      break;
    }
    PipeReader& ready = *waiting[woke - WAIT_OBJECT_0];
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(*ready.pipe, &ready.overlapped, &got, FALSE);
    ready.finish(ok, got, &failure);
  }

  for (PipeReader& reader : readers) {
    reader.cancel();
    close_handle(reader.event);
  }
  impl_->close_pipes();
  if (failure) return failure;
  return result;
}

std::error_code Process::wait_for_exit() {
  if (impl_ == nullptr || impl_->released.load()) return win_error(ERROR_INVALID_HANDLE);
  if (WaitForSingleObject(impl_->process, INFINITE) == WAIT_FAILED) return last_error();
  return {};
}

std::variant<int, std::error_code> Process::reap() {
  if (impl_ == nullptr || impl_->released.load()) return win_error(ERROR_INVALID_HANDLE);
  if (const std::error_code ec = wait_for_exit(); ec) return ec;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) return last_error();
  mark_released();
  close_handle(impl_->process);
  close_handle(impl_->job);
  return static_cast<int>(code);
}

void Process::terminate(bool /*graceful*/) const noexcept {
  if (impl_ == nullptr) return;
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  if (impl_->released.load()) return;
  if (impl_->job != nullptr) {
    TerminateJobObject(impl_->job, 1);
  } else {
    TerminateProcess(impl_->process, 1);
  }
}

void Process::mark_released() noexcept {
  const std::lock_guard<std::mutex> lock(impl_->kill_mutex);
  impl_->released.store(true);
}

void terminate_process_by_id(std::uint32_t id) noexcept {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Files

namespace {

// The file a symbolic link (or other name surrogate) finally names; any
// other path, and one that does not resolve, stays as it is.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD n = 0;
  while (true) {
    n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n < final_path.size()) break;
    final_path.resize(n);
  }
  CloseHandle(h);
  if (n == 0) return path;
  final_path.resize(n);
  return std::filesystem::path(final_path);
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes) noexcept {
  using Status = FileRead::Status;
  const auto absent_or_failed = [](DWORD e) {
    return FileRead{
        e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? Status::kAbsent : Status::kFailed,
        {}};
  };
  try {
    const std::wstring& name = path.native();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return absent_or_failed(GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {Status::kNotAFile, {}};
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return absent_or_failed(GetLastError());
    struct Closer {
      HANDLE h;
      ~Closer() { CloseHandle(h); }
    } closer{file};
    // Checked on the open handle: a console or pipe name is no file.
    if (GetFileType(file) != FILE_TYPE_DISK) return {Status::kNotAFile, {}};
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return {Status::kFailed, {}};
    if (size.QuadPart < 0 || static_cast<std::uintmax_t>(size.QuadPart) > max_bytes) {
      return {Status::kTooLarge, {}};
    }
    FileRead read{Status::kOk, {}};
    read.bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    std::vector<char> buffer(std::size_t{64} * 1024);
    while (true) {
      DWORD got = 0;
      if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return {Status::kFailed, {}};
      }
      if (got == 0) return read;
      read.bytes.append(buffer.data(), got);
      // The file may grow while it is read.
      if (read.bytes.size() > max_bytes) return {Status::kTooLarge, {}};
    }
  } catch (const std::exception&) {  // bad_alloc
    return {Status::kFailed, {}};
  }
}

std::error_code replace_file_atomically(const std::filesystem::path& path,
                                        std::string_view contents) {
  const std::filesystem::path target = resolve_links(path);
  if (!target.has_filename()) return win_error(ERROR_INVALID_NAME);
  const DWORD old_attrs = GetFileAttributesW(target.c_str());
  if (old_attrs != INVALID_FILE_ATTRIBUTES && (old_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return win_error(ERROR_ACCESS_DENIED);
  }
  // The new file carries the old one's visible attributes; its access rights
  // come from the directory, as for any file made there.
  DWORD new_attrs = FILE_ATTRIBUTE_NORMAL;
  if (old_attrs != INVALID_FILE_ATTRIBUTES) {
    const DWORD kept = old_attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) new_attrs = kept;
  }

  std::wstring temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    wchar_t suffix[96];
    std::swprintf(suffix, sizeof suffix / sizeof suffix[0], L".tmp-%lu-%u-%llx",
                  static_cast<unsigned long>(GetCurrentProcessId()), temp_counter.fetch_add(1),
                  static_cast<unsigned long long>(ticks.QuadPart) & 0xFFFFFFFFFFFFULL);
    temp = target.native() + suffix;
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, new_attrs, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (file == INVALID_HANDLE_VALUE) return win_error(ERROR_FILE_EXISTS);

  std::error_code ec;
  std::string_view rest = contents;
  while (!rest.empty() && !ec) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, rest.data(), chunk, &written, nullptr)) {
      ec = last_error();
    } else {
      rest.remove_prefix(written);
    }
  }
  if (!ec && !FlushFileBuffers(file)) ec = last_error();
  if (!CloseHandle(file) && !ec) ec = last_error();
  if (!ec && !MoveFileExW(temp.c_str(), target.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec = last_error();
  }
  if (ec) DeleteFileW(temp.c_str());
  return ec;
}

}  // namespace zem::platform
