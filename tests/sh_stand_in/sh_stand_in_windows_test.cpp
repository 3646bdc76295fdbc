// The stand-in sh.exe as git starts it: a raw command line quoted for the
// MSYS2 runtime, standard handles to pipes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "common/child_io_windows_testing.h"
#include "sh_stand_in/msys2_quote.h"

namespace zem::testing::sh {
namespace {

using child::utf8;
using child::wide;

// This test's own directory: sh.exe is in its "bin", the probe beside it.
std::string own_dir() {
  // The call returns the length without the terminator, so resize trims the buffer to the path
  // itself. The result has no trailing backslash; callers add their own.
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return utf8(path.substr(0, path.find_last_of(L'\\')));
}

// Callers put this path in single quotes, since the parser would drop bare backslashes. Its
// directory part keeps PATH out of the lookup.
std::string probe() { return own_dir() + "\\sh_probe.exe"; }

// The defaults are returned when sh.exe does not start; the test has already been marked as failed
// by then.
struct ShRun {
  DWORD status = 0;
  std::string out;
  std::string err;
};

// Blocks until every write end of the pipe is closed, so the caller must first close its own copy.
std::string read_all(HANDLE h) {
  std::string bytes;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  return bytes;
}

// Starts sh.exe with these arguments, each quoted as git quotes them for
// an MSYS2 program, feeds it the input and collects both outputs.
ShRun run_sh(const std::vector<std::string>& args, const std::string& input = "") {
  std::string line = "sh";
  for (const std::string& arg : args) line += " " + msys2_quote(arg);
  // Not const, because CreateProcessW may write to the command line buffer.
  std::wstring wline = wide(line);
  const std::wstring sh = wide(own_dir() + "\\bin\\sh.exe");

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  EXPECT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
  // Our ends must not be inherited: a child holding in_write would keep its own standard input
  // open and never see its end.
  for (HANDLE ours : {in_write, out_read, err_read})
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(sh.c_str(), wline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  // Closed even when the start failed. After a successful start the child has its own copies, and
  // ours would keep read_all waiting forever.
  for (HANDLE theirs : {in_read, out_write, err_write}) CloseHandle(theirs);
  ShRun run;
  if (!started) {
    ADD_FAILURE() << "cannot start sh.exe: " << GetLastError();
    for (HANDLE ours : {in_write, out_read, err_read}) CloseHandle(ours);
    return run;
  }
  // Both outputs are drained at once; otherwise a child blocked on a full error pipe would never
  // finish its standard output.
  std::thread err_reader([&] { run.err = read_all(err_read); });
  DWORD written = 0;
  if (!input.empty())
    WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // This ends the child's input. The probe reads to the end before it prints, so it must come
  // before reading the output.
  CloseHandle(in_write);
  run.out = read_all(out_read);
  err_reader.join();
  // The exit code is final only once the process has ended.
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &run.status);
  for (HANDLE h : {info.hProcess, info.hThread, out_read, err_read}) CloseHandle(h);
  return run;
}

TEST(ShStandIn, RunsTheCommandWithItsWordsHandlesAndExitStatus) {
  // A space and a final backslash together force quoting with a doubled backslash, which the probe
  // must read back as one.
  const std::string dir_arg = "C:\\my dir\\";
  const ShRun run =
      run_sh({"-c", "'" + probe() + "' 'a b' \"c\\\"d\" '' \xC3\xBC \"$@\"", "name", "x", dir_arg},
             "to stdin\n");
  // The probe returns 40 plus its argument count: four literal words and two from "$@" make 46.
  EXPECT_EQ(run.status, 46u) << run.err;
  EXPECT_EQ(run.out,
            "arg:a b\narg:c\"d\narg:\narg:\xC3\xBC\narg:x\narg:" + dir_arg + "\nstdin:to stdin\n");
  EXPECT_EQ(run.err, "probe stderr\n");
}

TEST(ShStandIn, FindsTheProgramOnPath) {
  // This size includes the terminator; the second call returns the length without it, which resize
  // then applies.
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring old_path(size, L'\0');
  old_path.resize(GetEnvironmentVariableW(L"PATH", old_path.data(), size));
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (wide(own_dir()) + L";" + old_path).c_str()));
  const ShRun run = run_sh({"-c", "sh_probe one"});
  // Restored before the checks, so later tests see the old PATH whatever the outcome.
  SetEnvironmentVariableW(L"PATH", old_path.c_str());
  EXPECT_EQ(run.status, 41u) << run.err;
  EXPECT_EQ(run.out, "arg:one\nstdin:");
}

TEST(ShStandIn, RefusesWithStatus127AndAMessage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-c", "'" + probe() + "' | more"}, "sh: unsupported '|' in command: '"},
      {{"-c", "'" + probe() + "' > out.txt"}, "sh: unsupported '>'"},
      {{"-c", "'" + probe() + "' $HOME"}, "sh: unsupported '$'"},
      {{"-c", "zem-no-such-program x"}, "sh: zem-no-such-program: not found"},
      {{"script.sh"}, "sh: only 'sh -c COMMAND [NAME [ARG...]]' is supported"},
  };
  for (const auto& c : cases) {
    const ShRun run = run_sh(c.args);
    EXPECT_EQ(run.status, 127u) << c.args.back();
    // The probe prints at least "stdin:", so empty output shows that it did not run.
    EXPECT_EQ(run.out, "") << c.args.back();
    // rfind from position 0 can match only at the start, so the message must open the error
    // output.
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace zem::testing::sh
