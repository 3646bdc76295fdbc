// A child program for the Windows process tests; what it does is chosen by
// its first argument.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/windows_child_io.h"

using zem::testing::child::number;
using zem::testing::child::utf8;
using zem::testing::child::write_to;

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 99;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    // Each argument after the mode in brackets, one a line.
    std::string out;
    for (int i = 2; i < argc; ++i) out += "[" + utf8(argv[i]) + "]\n";
    write_to(STD_OUTPUT_HANDLE, out);
    write_to(STD_ERROR_HANDLE, "to err");
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(number(argv[2]));
  if (mode == L"sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  if (mode == L"spew" && argc == 4) {
    // Fills standard error first, then standard output, then standard error
    // again: a reader that drains one stream to its end first deadlocks.
    const std::size_t err = number(argv[2]);
    const std::size_t out = number(argv[3]);
    write_to(STD_ERROR_HANDLE, std::string(err, 'e'));
    write_to(STD_OUTPUT_HANDLE, std::string(out, 'o'));
    write_to(STD_ERROR_HANDLE, std::string(err, 'E'));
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
    write_to(STD_OUTPUT_HANDLE, std::to_string(total));
    return 0;
  }
  if (mode == L"handle" && argc == 3) {
    // "inherited" when the handle value names an open handle here.
    const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(argv[2])));
    DWORD flags = 0;
    write_to(STD_OUTPUT_HANDLE, GetHandleInformation(h, &flags) ? "inherited" : "absent");
    return 0;
  }
  if (mode == L"grandchild" && argc == 3) {
    // Starts "<self> sleep <ms>", prints its id, then sleeps as long.
    std::wstring line = L"\"" + std::wstring(argv[0]) + L"\" sleep " + argv[2];
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      return 91;
    }
    write_to(STD_OUTPUT_HANDLE, std::to_string(pi.dwProcessId) + "\n");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Sleep(static_cast<DWORD>(number(argv[2])));
    return 0;
  }
  return 98;
}
