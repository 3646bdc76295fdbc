// sh.exe for the Windows suites: git for Windows starts its local transport
// helpers through `sh -c`, and no POSIX shell exists where the suites run
// under Wine. This runs the one simple command it is given, with our
// standard handles, and ends with its exit status; anything it does not
// support ends with status 127 and a message on standard error.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "common/child_io_windows_testing.h"
#include "sh_stand_in/sh_command.h"

namespace {

using zem::testing::child::utf8;
using zem::testing::child::wide;
using zem::testing::child::write_to;

constexpr int kRefused = 127;      // also "not found", as in a shell
constexpr int kCannotStart = 126;  // found, but it would not start

int refuse(const std::string& message) {
  write_to(STD_ERROR_HANDLE, "sh: " + message + "\n");
  return kRefused;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name with a directory part is used as it is; any other is looked up on
// PATH, as a shell does, trying "<name>.exe" before "<name>".
std::wstring find_program(const std::wstring& name) {
  const auto with_exe = [](const std::wstring& path) {
    if (is_file(path + L".exe")) return path + L".exe";
    if (is_file(path)) return path;
    return std::wstring();
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return with_exe(name);
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring found = with_exe(dir + name);
    if (!found.empty()) return found;
  }
  return {};
}

// Standard handles that the child can inherit; an absent one stays absent.
HANDLE inheritable(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return h;
}

}  // namespace

int main() {
  const auto argv = zem::testing::sh::split_msys2_command_line(utf8(GetCommandLineW()));
  const auto words = zem::testing::sh::command_to_run(argv);
  if (!words) return refuse(words.error());

  const std::wstring program = find_program(wide(words.value().front()));
  if (program.empty()) return refuse(words.value().front() + ": not found");
  std::wstring line = wide(zem::testing::sh::ms_crt_command_line(words.value()));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    write_to(STD_ERROR_HANDLE, "sh: cannot start " + utf8(program) + ": error " +
                                   std::to_string(GetLastError()) + "\n");
    return kCannotStart;
  }
  CloseHandle(info.hThread);
  DWORD status = 1;
  if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(info.hProcess, &status)) {
    status = 1;
  }
  CloseHandle(info.hProcess);
  return static_cast<int>(status);
}
