// Child processes on Windows: CreateProcessW with only the standard handles
// inherited, and those inheritable only while it runs; a job object for a
// child that must end with all it starts, and a graceful end that lets each
// process run its exit handlers.
#include <cstddef>
#include <cwchar>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/command_line.h"
#include "common/platform/os_windows.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "common/support/utf16.h"

namespace zem::platform {
namespace {

// What a start needs until the child runs; whatever was not handed over is
// closed on the way out.
class SpawnResources {
 public:
  SpawnResources() = default;
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    os::close_handle(child_in);
    os::close_handle(child_out);
    os::close_handle(child_err);
    os::close_handle(out_read);
    os::close_handle(err_read);
    os::close_handle(job);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  std::vector<unsigned char> attribute_storage;
  // The attribute list points here: it must stay put until the start.
  HANDLE inherited[3] = {};
  std::size_t inherited_count = 0;
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  HANDLE out_read = nullptr;
  HANDLE err_read = nullptr;
  HANDLE job = nullptr;
};

// The program in quotes and each argument quoted for the C runtime's
// parsing.
std::variant<std::wstring, std::error_code> command_line_for(const std::wstring& application,
                                                             const std::vector<std::string>& args) {
  // argv[0] is parsed without backslash escapes; a program path holds no
  // quote, so quotes around it are enough.
  std::u16string line = u"\"" + os::to_utf16(application) + u"\"";
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return os::win_error(ERROR_INVALID_PARAMETER);
    const std::optional<std::u16string> utf16 = utf8_to_utf16_exact(arg);
    if (!utf16) return os::win_error(ERROR_NO_UNICODE_TRANSLATION);
    append_command_line_argument(line, *utf16);
  }
  return os::to_wide(line);
}

// Names as Windows compares them: without regard to case, by the system's
// own upper-casing of each code unit, whatever the user's language.
bool same_env_name(std::wstring_view a, std::wstring_view b) noexcept {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The UTF-16 form of UTF-8 text; false when it is not UTF-8.
bool to_wide_exact(const std::string& text, std::wstring* out) {
  const std::optional<std::u16string> utf16 = utf8_to_utf16_exact(text);
  if (!utf16) return false;
  *out = os::to_wide(*utf16);
  return true;
}

// The environment block for CreateProcessW: ours with `change` applied,
// each entry ended by a NUL and the block by one more. Empty for no change
// (the child then gets ours as it is).
std::variant<std::vector<wchar_t>, std::error_code> environment_block(
    const EnvironmentChange& change) {
  std::vector<wchar_t> block;
  if (change.empty()) return block;
  std::vector<std::wstring> remove;
  std::vector<std::pair<std::wstring, std::wstring>> set;
  for (const std::string& name : change.remove) {
    std::wstring wide;
    if (!to_wide_exact(name, &wide)) return os::win_error(ERROR_NO_UNICODE_TRANSLATION);
    remove.push_back(std::move(wide));
  }
  for (const auto& [name, value] : change.set) {
    std::wstring wide_name;
    std::wstring wide_value;
    if (!to_wide_exact(name, &wide_name) || !to_wide_exact(value, &wide_value)) {
      return os::win_error(ERROR_NO_UNICODE_TRANSLATION);
    }
    set.emplace_back(std::move(wide_name), std::move(wide_value));
  }
  std::vector<std::wstring> own;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return os::last_error();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    own.emplace_back(entry);
  }
  FreeEnvironmentStringsW(strings);
  const std::vector<std::wstring> entries =
      os::changed_environment(std::move(own), remove, set, same_env_name);
  for (const std::wstring& entry : entries) {
    block.insert(block.end(), entry.begin(), entry.end());
    block.push_back(L'\0');
  }
  // An empty block still needs its two NULs.
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The child's standard input (ours or the null device), and its output to
// pipes or to the null device.
std::error_code open_standard_handles(const SpawnOptions& options, SpawnResources& r) {
  if (options.stdin_mode == StdinMode::kInherit) {
    HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &r.child_in, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      r.child_in = nullptr;  // no standard input of our own to pass on
    }
  }
  if (r.child_in == nullptr) {
    r.child_in = os::open_null_device(GENERIC_READ);
    if (r.child_in == INVALID_HANDLE_VALUE) {
      r.child_in = nullptr;
      return os::last_error();
    }
  }
  if (options.output_mode == OutputMode::kPipe) {
    if (const std::error_code ec = os::make_pipe(&r.out_read, &r.child_out); ec) return ec;
    if (const std::error_code ec = os::make_pipe(&r.err_read, &r.child_err); ec) return ec;
  } else {
    r.child_out = os::open_null_device(GENERIC_WRITE | FILE_READ_ATTRIBUTES);
    if (r.child_out == INVALID_HANDLE_VALUE) {
      r.child_out = nullptr;
      return os::last_error();
    }
  }
  return {};
}

// An attribute list that lets only the child's standard handles be
// inherited, whatever else in this process is inheritable.
std::error_code inherit_only_standard_handles(SpawnResources& r) {
  r.inherited[0] = r.child_in;
  r.inherited[1] = r.child_out;
  r.inherited[2] = r.child_err;
  r.inherited_count = r.child_err != nullptr ? 3 : 2;
  SIZE_T attribute_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  r.attribute_storage.resize(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(r.attribute_storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
    return os::last_error();
  }
  r.attributes = attributes;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, r.inherited,
                                 r.inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
    return os::last_error();
  }
  return {};
}

// The child's standard handles, inheritable for the span of one
// CreateProcessW and no longer (the handle list takes inheritable handles
// only). Another thread of the host that starts a program with
// bInheritHandles=TRUE and no list of its own hands it every inheritable
// handle of the process, and a write end held there keeps the child's pipe
// open long after the child has ended. Our own starts never take each
// other's handles, each passing its list, so a lock between them would only
// serialise them. What remains is the span itself, which is most of the
// time a start takes: a start by other code at that moment still takes
// them (closing that would take a process of our own to start the child
// from, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS). For a child in a job, the
// reading ends when the job is empty, so such a holder delays nothing
// (pipes_windows.cpp).
class InheritableWhileStarting {
 public:
  explicit InheritableWhileStarting(const SpawnResources& r) : r_(r) {
    for (; set_ < r_.inherited_count; ++set_) {
      if (!SetHandleInformation(r_.inherited[set_], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        error_ = os::last_error();
        break;
      }
    }
  }
  InheritableWhileStarting(const InheritableWhileStarting&) = delete;
  InheritableWhileStarting& operator=(const InheritableWhileStarting&) = delete;
  ~InheritableWhileStarting() {
    for (std::size_t i = 0; i < set_; ++i) {
      SetHandleInformation(r_.inherited[i], HANDLE_FLAG_INHERIT, 0);
    }
  }

  std::error_code error() const { return error_; }

 private:
  const SpawnResources& r_;
  std::size_t set_ = 0;
  std::error_code error_;
};

// The job for a child that must end with everything it starts; the child
// starts suspended until it is in the job, so that nothing escapes. The job
// ends its processes when its last handle closes: when we release the
// child, and when this process ends in any way, a crash included.
std::error_code create_job(const SpawnOptions& options, SpawnResources& r, DWORD* flags) {
  if (!options.own_process_group) return {};
  r.job = CreateJobObjectW(nullptr, nullptr);
  if (r.job == nullptr) return os::last_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(r.job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return os::last_error();
  }
  *flags |= CREATE_SUSPENDED;
  return {};
}

// The ids of the processes in the job now; empty when the query fails.
std::vector<DWORD> job_process_ids(HANDLE job) {
  // ULONG_PTR storage keeps the list's members aligned.
  std::vector<ULONG_PTR> storage(64);
  while (true) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
    const auto bytes = static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR));
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, bytes, nullptr) ||
        GetLastError() == ERROR_MORE_DATA) {
      if (list->NumberOfProcessIdsInList < list->NumberOfAssignedProcesses &&
          storage.size() < 65536) {
        storage.resize(storage.size() + list->NumberOfAssignedProcesses + 16);
        continue;
      }
      std::vector<DWORD> ids;
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
      }
      return ids;
    }
    return {};
  }
}

// Where a thread started in `process` ends it with exit code 1 (its
// argument): the C runtime's exit(), which runs the process's exit handlers
// (git removes its lock files in them), when the target has the runtime at
// the same address as we do, else ExitProcess, which runs none; nullptr
// when neither is known to be loaded there, since a thread may only start at
// an address mapped in the target.
LPTHREAD_START_ROUTINE exit_routine_in(DWORD pid) {
  const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  bool has_runtime = false;
  bool has_kernel = false;
  HANDLE snapshot = INVALID_HANDLE_VALUE;
  // A snapshot of a process that is still loading may fail at first.
  for (int attempt = 0; attempt < 5 && snapshot == INVALID_HANDLE_VALUE; ++attempt) {
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
    if (snapshot == INVALID_HANDLE_VALUE && GetLastError() != ERROR_BAD_LENGTH) break;
  }
  if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
  MODULEENTRY32W module{};
  module.dwSize = sizeof module;
  for (BOOL more = Module32FirstW(snapshot, &module); more;
       more = Module32NextW(snapshot, &module)) {
    const auto* base = reinterpret_cast<HMODULE>(module.modBaseAddr);
    if (runtime != nullptr && base == runtime && _wcsicmp(module.szModule, L"msvcrt.dll") == 0) {
      has_runtime = true;
    }
    if (kernel != nullptr && base == kernel && _wcsicmp(module.szModule, L"kernel32.dll") == 0) {
      has_kernel = true;
    }
  }
  CloseHandle(snapshot);
  // Through void (*)(), the function pointer type that converts to any other.
  const auto routine = [](HMODULE from, const char* name) {
    const auto plain = reinterpret_cast<void (*)()>(GetProcAddress(from, name));
    return reinterpret_cast<LPTHREAD_START_ROUTINE>(plain);
  };
  if (has_runtime) return routine(runtime, "exit");
  if (has_kernel) return routine(kernel, "ExitProcess");
  return nullptr;
}

// Asks the process to exit with code 1; `job`, when given, must hold it (an
// id from the job's list may have been reused by now).
void ask_to_exit(DWORD pid, HANDLE job) {
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, pid);
  if (process == nullptr) return;
  BOOL in_job = TRUE;
  if (job != nullptr && (!IsProcessInJob(process, job, &in_job) || !in_job)) {
    CloseHandle(process);
    return;
  }
  if (const LPTHREAD_START_ROUTINE start = exit_routine_in(pid); start != nullptr) {
    HANDLE thread =
        CreateRemoteThread(process, nullptr, 0, start, reinterpret_cast<LPVOID>(1), 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }
  CloseHandle(process);
}

// Puts the suspended child into the job and lets it run; a child that
// cannot join is ended.
std::error_code start_in_job(HANDLE job, const PROCESS_INFORMATION& info) {
  if (job == nullptr) return {};
  if (!AssignProcessToJobObject(job, info.hProcess)) {
    const std::error_code ec = os::last_error();
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    return ec;
  }
  ResumeThread(info.hThread);
  return {};
}

}  // namespace

void os::ChildDeleter::operator()(Child* child) const noexcept {
  close_pipes(*child);
  close_handle(child->process);
  close_handle(child->job);
  delete child;
}

namespace {

std::variant<os::ChildPtr, std::error_code> spawn_once(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options) {
  const std::wstring& application = program.native();
  if (application.empty() || application.find(L'\0') != std::wstring::npos) {
    return os::win_error(ERROR_INVALID_PARAMETER);
  }
  auto command_line = command_line_for(application, args);
  if (auto* ec = std::get_if<std::error_code>(&command_line)) return *ec;
  auto environment = environment_block(options.environment);
  if (auto* ec = std::get_if<std::error_code>(&environment)) return *ec;
  std::vector<wchar_t>& env_block = std::get<std::vector<wchar_t>>(environment);

  SpawnResources r;
  if (const std::error_code ec = open_standard_handles(options, r); ec) return ec;
  if (const std::error_code ec = inherit_only_standard_handles(r); ec) return ec;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_window) flags |= CREATE_NO_WINDOW;
  if (const std::error_code ec = create_job(options, r, &flags); ec) return ec;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = r.child_in;
  startup.StartupInfo.hStdOutput = r.child_out;
  startup.StartupInfo.hStdError = r.child_err != nullptr ? r.child_err : r.child_out;
  startup.lpAttributeList = r.attributes;
  std::wstring& line = std::get<std::wstring>(command_line);
  std::vector<wchar_t> command_buffer(line.begin(), line.end());
  command_buffer.push_back(L'\0');
  PROCESS_INFORMATION info{};
  {
    const InheritableWhileStarting inheritable(r);
    if (inheritable.error()) return inheritable.error();
    if (!CreateProcessW(application.c_str(), command_buffer.data(), nullptr, nullptr, TRUE, flags,
                        env_block.empty() ? nullptr : env_block.data(), nullptr,
                        &startup.StartupInfo, &info)) {
      return os::last_error();
    }
  }
  const std::error_code joined = start_in_job(r.job, info);
  CloseHandle(info.hThread);
  if (joined) {
    CloseHandle(info.hProcess);
    return joined;
  }

  os::ChildPtr child(new os::Child);
  child->process = info.hProcess;
  child->pid = info.dwProcessId;
  child->job = r.job;
  child->out_read = r.out_read;
  child->err_read = r.err_read;
  r.job = nullptr;
  r.out_read = nullptr;
  r.err_read = nullptr;
  // The child's ends close with `r`, so that end of file arrives when the
  // child (and whatever inherited them) is done.
  return child;
}

}  // namespace

std::variant<os::ChildPtr, std::error_code> os::spawn(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const SpawnOptions& options) {
  // Under load, Wine fails about one start in some thousand with
  // ERROR_INTERNAL_ERROR: its new process died before it ran any of its own
  // code (Windows reports a process that dies in its loader by its exit
  // code, after a start that succeeded). A few attempts, each with pipes
  // and a job of its own, so that nothing the dead one wrote reaches the
  // next.
  constexpr int kAttempts = 3;
  auto started = spawn_once(program, args, options);
  for (int attempt = 1; attempt < kAttempts; ++attempt) {
    const auto* ec = std::get_if<std::error_code>(&started);
    if (ec == nullptr || *ec != win_error(ERROR_INTERNAL_ERROR)) break;
    started = spawn_once(program, args, options);
  }
  return started;
}

std::uint32_t os::child_id(const Child& child) noexcept {
  return static_cast<std::uint32_t>(child.pid);
}

std::error_code os::wait_for_exit(Child& child) {
  if (WaitForSingleObject(child.process, INFINITE) == WAIT_FAILED) return last_error();
  return {};
}

bool os::reaped_elsewhere(const std::error_code& /*error*/) noexcept {
  // A process handle keeps the id ours until we close it.
  return false;
}

std::variant<int, std::error_code> os::exit_status(Child& child) {
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process, &code)) return last_error();
  return static_cast<int>(code);
}

std::error_code os::release(Child& child) {
  close_handle(child.process);
  close_handle(child.job);
  return {};
}

void os::terminate(const Child& child, bool graceful) noexcept {
  if (graceful) {
    try {
      if (child.job == nullptr) {
        ask_to_exit(child.pid, nullptr);
      } else {
        for (const DWORD pid : job_process_ids(child.job)) ask_to_exit(pid, child.job);
      }
    } catch (const std::exception&) {  // bad_alloc: the forceful end follows after the grace
    }
    return;
  }
  if (child.job != nullptr) {
    TerminateJobObject(child.job, 1);
  } else {
    TerminateProcess(child.process, 1);
  }
}

std::error_code os::no_child_error() noexcept { return win_error(ERROR_INVALID_HANDLE); }

void terminate_process_by_id(std::uint32_t id) noexcept {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  CloseHandle(h);
}

}  // namespace zem::platform
