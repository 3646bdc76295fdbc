// The child program of the Windows tests; the first argument picks what it
// does. The platform tests start it to see what a child process gets; the
// runner tests copy it as "git.exe" into a directory first on PATH, since no
// real git for Windows exists where the suites run. Output goes through
// WriteFile, so the C runtime's text mode never turns LF into CR LF.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/child_io_windows_testing.h"

namespace {

using zem::testing::child::number;
using zem::testing::child::own_path;
using zem::testing::child::utf8;
using zem::testing::child::write_to;

void out(const std::string& bytes) { write_to(STD_OUTPUT_HANDLE, bytes); }
void err(const std::string& bytes) { write_to(STD_ERROR_HANDLE, bytes); }

// The test reads this file after the run to find the process, so it is
// complete and closed before the stand-in goes on.
void write_pid_file(const std::wstring& file, DWORD pid) {
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) std::exit(91);
  const std::string text = std::to_string(pid);
  DWORD n = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
  if (!ok) std::exit(91);
}

// Starts "<self> <args>"; returns its id. With `share_handles` it gets our
// standard handles, so that it holds the caller's pipes open for as long as
// it lives.
DWORD start_self(const std::wstring& args, bool share_handles) {
  const std::wstring self = own_path();
  std::wstring line = L"\"" + self + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (share_handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, share_handles, 0, nullptr,
                      nullptr, &startup, &info)) {
    std::exit(92);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// Starts "<self> sleep <ms>"; returns its id.
DWORD start_sleeping_child(const wchar_t* ms, bool share_handles) {
  return start_self(std::wstring(L"sleep ") + ms, share_handles);
}

// The lock-like file that an exit handler removes, as git does with its
// lock files: it stays behind only when the process is ended without
// running its exit handlers.
std::wstring lock_file;

void remove_lock_file() { DeleteFileW(lock_file.c_str()); }

// The id of the process that started us, 0 when unknown.
DWORD parent_id() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Installed as "slow-editor.exe", it is an editor that never finishes
  // (git starts it with the file to edit): it writes its id to
  // "slow-editor.pid" and its parent's to "slow-editor.parent" beside
  // itself, then sleeps for a minute.
  const std::wstring self = own_path();
  const std::size_t name_at = self.find_last_of(L"\\/") + 1;
  if (self.compare(name_at, std::wstring::npos, L"slow-editor.exe") == 0) {
    const std::wstring dir = self.substr(0, name_at);
    write_pid_file(dir + L"slow-editor.parent", parent_id());
    write_pid_file(dir + L"slow-editor.pid", GetCurrentProcessId());
    Sleep(60000);
    return 0;
  }
  if (argc < 2) return 99;
  const std::wstring mode = argv[1];
  if (mode == L"--version") {
    out("git version 2.0.0.stand-in\n");
    return 0;
  }
  if (mode == L"crlf") {
    out("a\r\nb\r\n");
    return 0;
  }
  if (mode == L"white-space") {
    // Tab, EM SPACE, NO-BREAK SPACE and line feeds around and inside.
    out(" \t\xE2\x80\x83x\n y\xC2\xA0\n\n");
    return 0;
  }
  if (mode == L"invalid-utf8") {
    out("a\xFF"
        "b\xC0\n");
    return 0;
  }
  if (mode == L"empty") return 0;
  if (mode == L"stderr-and-ok") {
    out("out\n");
    err("err\n");
    return 0;
  }
  if (mode == L"fail") {
    err("  fatal: x\xFF\n");
    out("out\n");
    return 3;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(number(argv[2]));
  if (mode == L"late") {
    Sleep(300);
    out("late\n");
    return 0;
  }
  if (mode == L"megabytes" && argc == 4) {
    // Standard error is filled first: a runner that read standard output to
    // its end before touching standard error would deadlock.
    const std::size_t size = number(argv[2]);
    err(std::string(size, 'e'));
    out(std::string(size, 'o'));
    return static_cast<int>(number(argv[3]));
  }
  if (mode == L"sleep" && argc >= 3) {
    if (argc == 4) write_pid_file(argv[3], GetCurrentProcessId());
    Sleep(static_cast<DWORD>(number(argv[2])));
    out("woke up\n");
    return 0;
  }
  if (mode == L"lock-sleep" && argc == 5) {
    // Creates the lock file and removes it in an exit handler, writes its
    // id to the pid file, then sleeps.
    lock_file = argv[3];
    const HANDLE lock = CreateFileW(lock_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE) return 93;
    CloseHandle(lock);
    std::atexit(remove_lock_file);
    write_pid_file(argv[4], GetCurrentProcessId());
    Sleep(static_cast<DWORD>(number(argv[2])));
    out("woke up\n");
    return 0;
  }
  if (mode == L"ticks" && argc == 5) {
    // Appends a line to the file every <ms> milliseconds, <count> times:
    // once the process has ended, the file stops growing.
    const std::size_t count = number(argv[2]);
    const DWORD interval = static_cast<DWORD>(number(argv[3]));
    for (std::size_t i = 0; i < count; ++i) {
      const HANDLE h = CreateFileW(argv[4], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 94;
      DWORD n = 0;
      const BOOL ok = WriteFile(h, "tick\n", 5, &n, nullptr);
      CloseHandle(h);
      if (!ok) return 94;
      Sleep(interval);
    }
    out("done\n");
    return 0;
  }
  if (mode == L"child-sleep" && argc == 4) {
    // Our id goes to the pid file, the child's to "<pid file>.child": both
    // before any sleeping, so that the test finds them however early the
    // limit strikes.
    write_pid_file(argv[3], GetCurrentProcessId());
    write_pid_file(std::wstring(argv[3]) + L".child", start_sleeping_child(argv[2], true));
    Sleep(static_cast<DWORD>(number(argv[2])));
    out("woke up\n");
    return 0;
  }
  if (mode == L"console") {
    // Without a window of its own, a console program started with
    // CREATE_NO_WINDOW still gets a console: a new one, holding only itself.
    // Started without the flag, it would share the caller's console (or,
    // where the caller has none, have none either).
    std::vector<DWORD> ids(64);
    const DWORD count = GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
    std::string text = GetConsoleWindow() == nullptr ? "window=none" : "window=some";
    text += " self=" + std::to_string(GetCurrentProcessId()) + " console=";
    for (DWORD i = 0; i < count && i < ids.size(); ++i) {
      text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    out(text + "\n");
    return 0;
  }
  if ((mode == L"in-console" || mode == L"in-console-output-to-input") && argc >= 3) {
    // Started on a pseudo console without standard handles: runs argv[2]
    // with the rest as its arguments, its standard handles on the console
    // (output to the console's input, which takes no text, for the second
    // form), then writes "\r\nexit <status> cp <code page before> <after>\r\n"
    // on the console and exits with the program's status.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE console_out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    const HANDLE console_in =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (console_out == INVALID_HANDLE_VALUE || console_in == INVALID_HANDLE_VALUE) return 93;
    const UINT code_page_before = GetConsoleOutputCP();
    std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
    for (int i = 3; i < argc; ++i) line += L" \"" + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = console_in;
    startup.hStdOutput = mode == L"in-console" ? console_out : console_in;
    startup.hStdError = console_out;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
      return 92;
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    const std::wstring tail = L"\r\nexit " + std::to_wstring(status) + L" cp " +
                              std::to_wstring(code_page_before) + L" " +
                              std::to_wstring(GetConsoleOutputCP()) + L"\r\n";
    DWORD written = 0;
    WriteConsoleW(console_out, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
    return static_cast<int>(status);
  }
  if (mode == L"whoami") {
    out(utf8(own_path()) + "\n");
    return 0;
  }
  if (mode == L"env") {
    // Each entry of the environment block, "=C:" ones included, one a line.
    std::string text;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += wcslen(e) + 1) {
      text += utf8(e) + "\n";
    }
    if (block != nullptr) FreeEnvironmentStringsW(block);
    out(text);
    return 0;
  }
  if (mode == L"args") {
    // Each argument after the mode in brackets, one a line.
    std::string text;
    for (int i = 2; i < argc; ++i) text += "[" + utf8(argv[i]) + "]\n";
    out(text);
    err("to err");
    return 0;
  }
  if (mode == L"spew" && argc == 4) {
    // Fills standard error first, then standard output, then standard error
    // again: a reader that drains one stream to its end first deadlocks.
    const std::size_t err_size = number(argv[2]);
    const std::size_t out_size = number(argv[3]);
    err(std::string(err_size, 'e'));
    out(std::string(out_size, 'o'));
    err(std::string(err_size, 'E'));
    return 0;
  }
  if (mode == L"stdin") {
    // Reads standard input to its end and reports how much there was.
    char buf[4096];
    unsigned long total = 0;
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      total += n;
    }
    out(std::to_string(total));
    return 0;
  }
  if (mode == L"handle" && argc == 3) {
    // "inherited" when the handle value names an open handle here.
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(argv[2])));
    DWORD flags = 0;
    out(GetHandleInformation(h, &flags) ? "inherited" : "absent");
    return 0;
  }
  if (mode == L"hold-file" && argc == 7) {
    // "hold-file FILE SHARE MAP MS READY": opens FILE for reading with the
    // share mode SHARE (the letters r, w and d, or "none"), with MAP "1"
    // also maps a view of it, writes READY, then holds it all for MS.
    const std::wstring share_letters = argv[3];
    DWORD share = 0;
    if (share_letters.find(L'r') != std::wstring::npos) share |= FILE_SHARE_READ;
    if (share_letters.find(L'w') != std::wstring::npos) share |= FILE_SHARE_WRITE;
    if (share_letters.find(L'd') != std::wstring::npos) share |= FILE_SHARE_DELETE;
    const HANDLE file = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 94;
    HANDLE mapping = nullptr;
    const void* view = nullptr;
    if (std::wstring(argv[4]) == L"1") {
      mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
      if (mapping == nullptr) return 95;
      view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view == nullptr) return 96;
    }
    write_pid_file(argv[6], GetCurrentProcessId());
    Sleep(static_cast<DWORD>(number(argv[5])));
    if (view != nullptr) UnmapViewOfFile(view);
    if (mapping != nullptr) CloseHandle(mapping);
    CloseHandle(file);
    return 0;
  }
  if (mode == L"grandchild" && argc == 3) {
    // Starts "<self> sleep <ms>", prints its id, then sleeps as long.
    out(std::to_string(start_sleeping_child(argv[2], false)) + "\n");
    Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  if (mode == L"leave-late") {
    // Ends at once, leaving "<self> late" with our standard handles to
    // write after us.
    start_self(L"late", true);
    out("left\n");
    return 0;
  }
  return 98;
}
