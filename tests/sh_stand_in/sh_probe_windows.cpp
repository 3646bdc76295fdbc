// Started by the stand-in sh.exe in its tests: shows what it received. Each
// argument goes to standard output as "arg:<text>" on a line of its own,
// then "stdin:" and everything read from standard input; standard error gets
// one line; the exit status is 40 plus the number of arguments.
#include <string>

#include "common/child_io_windows_testing.h"

int wmain(int argc, wchar_t** argv) {
  using zem::testing::child::utf8;
  using zem::testing::child::write_to;
  std::string out;
  for (int i = 1; i < argc; ++i) out += "arg:" + utf8(argv[i]) + "\n";
  out += "stdin:";
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  write_to(STD_OUTPUT_HANDLE, out);
  write_to(STD_ERROR_HANDLE, "probe stderr\n");
  return 40 + argc - 1;
}
