// zem-sync.exe and the Windows console: text reaches a real console (a
// pseudo console, whose output the test reads) as the characters written,
// whatever the console's code page; and the console's control events, each
// delivered as the system delivers them (a thread started in the process at
// the system's own CtrlRoutine), stop a pull whose fetch hangs: git is
// ended, nothing is recorded, and the process ends with the event's status.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The pseudo console's declarations (Windows 10 1809).
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000006
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/stand_in_windows_testing.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CommandRun;
using test_support::describe;
using test_support::ZemSyncRepoTest;
using test_support::ZemSyncTest;

// The console's output without its control sequences (ESC [ ... and
// ESC ] ... BEL; a move to the right as the spaces it skips) and carriage
// returns.
std::string console_text(const std::string& raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      const std::size_t start = i + 2;
      i = start;
      while (i < raw.size() && (raw[i] < 0x40 || raw[i] > 0x7E)) ++i;
      // The console draws a run of spaces as a move of the cursor.
      if (i < raw.size() && raw[i] == 'C') {
        const std::string count = raw.substr(start, i - start);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
    } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
      while (i < raw.size() && raw[i] != '\x07') ++i;
    } else if (c != '\r') {
      text += c;
    }
  }
  return text;
}

struct ConsoleRun {
  DWORD exit_status = 0;
  std::string text;  // what the console showed, as UTF-8
};

// Runs zem-sync with `args` on a new pseudo console, through the stand-in
// (which gives it the console's handles); `stand_in_mode` is "in-console"
// or "in-console-output-to-input".
ConsoleRun run_on_console(const std::vector<std::string>& args,
                          const wchar_t* stand_in_mode = L"in-console") {
  HANDLE input_read = nullptr;
  HANDLE input_write = nullptr;
  HANDLE output_read = nullptr;
  HANDLE output_write = nullptr;
  if (!CreatePipe(&input_read, &input_write, nullptr, 0) ||
      !CreatePipe(&output_read, &output_write, nullptr, 0)) {
    throw zem::testing::FixtureFailure("cannot make the console's pipes");
  }
  // Wide enough that no line of the command wraps.
  HPCON console = nullptr;
  if (FAILED(CreatePseudoConsole(COORD{1000, 60}, input_read, output_write, 0, &console))) {
    throw zem::testing::FixtureFailure("cannot make a pseudo console");
  }
  CloseHandle(input_read);
  CloseHandle(output_write);
  std::string raw;
  std::thread reader([&raw, output_read] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      raw.append(buffer, got);
    }
  });

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_bytes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  InitializeProcThreadAttributeList(list, 1, 0, &size);
  UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console, sizeof console,
                            nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = list;
  // No handles of ours: the stand-in opens the console's own.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  const std::wstring stand_in = zem::testing::stand_in_program().native();
  std::wstring line = L"\"" + stand_in + L"\" " + stand_in_mode + L" \"" +
                      fs::path(ZEM_SYNC_EXE).make_preferred().native() + L"\"";
  for (const std::string& arg : args)
    line += L" \"" + platform::path_from_utf8(arg).native() + L"\"";
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(stand_in.c_str(), line.data(), nullptr, nullptr, FALSE,
                     EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  ConsoleRun run;
  if (started) {
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, 120'000);
    GetExitCodeProcess(info.hProcess, &run.exit_status);
    CloseHandle(info.hProcess);
  }
  DeleteProcThreadAttributeList(list);
  // The console shows what it got, then its pipe ends.
  std::this_thread::sleep_for(300ms);
  ClosePseudoConsole(console);
  CloseHandle(input_write);
  reader.join();
  CloseHandle(output_read);
  if (!started) throw zem::testing::FixtureFailure("cannot start the stand-in on the console");
  run.text = console_text(raw);
  return run;
}

// Text outside ASCII, and outside every OEM code page at once.
constexpr const char* kHomeName = "home-Jos\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC";

class ConsoleTextTest : public ZemSyncTest {
 protected:
  fs::path console_home() const { return temp_.path() / platform::path_from_utf8(kHomeName); }
};

// What the command writes to a console (the report, its errors, the JSON)
// reaches it as the characters written, and the console's code page stays.
TEST_F(ConsoleTextTest, EveryStreamOnAConsoleShowsTheText) {
  const zem::testing::HomeGuard guard(console_home());
  fs::create_directories(console_home());
  // A file in UTF-16, so that standard error says something too.
  zem::testing::write_file(console_home() / "settings.json", std::string("\xFF\xFE{\0}\0", 6));
  const std::string settings = platform::path_to_utf8_lossy(console_home() / "settings.json");

  const ConsoleRun status = run_on_console({"status"});
  EXPECT_EQ(status.exit_status, 0U) << status.text;
  EXPECT_NE(status.text.find("zem-sync: " + settings + " is UTF-16 text"), std::string::npos)
      << status.text;
  EXPECT_NE(status.text.find("settings file:     " + settings + "\n"), std::string::npos)
      << status.text;
  // The code page before and after the run: the same.
  const std::size_t cp = status.text.find("exit 0 cp ");
  ASSERT_NE(cp, std::string::npos) << status.text;
  std::string pages = status.text.substr(cp + 10);
  pages = pages.substr(0, pages.find('\n'));
  const std::size_t space = pages.find(' ');
  ASSERT_NE(space, std::string::npos) << pages;
  EXPECT_EQ(pages.substr(0, space), pages.substr(space + 1)) << "the code page changed";

  // --json, whose object names the work tree.
  const ConsoleRun pull =
      run_on_console({"pull", "--json", platform::path_to_utf8_lossy(console_home())});
  EXPECT_EQ(pull.exit_status, 1U) << pull.text;
  EXPECT_NE(pull.text.find("\"outcome\": \"failed\""), std::string::npos) << pull.text;
  EXPECT_NE(pull.text.find(kHomeName), std::string::npos) << pull.text;
}

// A console that refuses the text: the command's status says that standard
// output could not be written.
TEST_F(ConsoleTextTest, AConsoleThatRefusesTheTextGivesStatus3) {
  const zem::testing::HomeGuard guard(console_home());
  fs::create_directories(console_home());
  const ConsoleRun run = run_on_console({"status"}, L"in-console-output-to-input");
  EXPECT_EQ(run.exit_status, 3U) << run.text;
  EXPECT_NE(run.text.find("zem-sync: could not write to standard output"), std::string::npos)
      << run.text;
}

// The address at which the system starts the thread of a console control
// event: the same in every process, as the system's own libraries are.
LPTHREAD_START_ROUTINE ctrl_routine() {
  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = base == nullptr ? nullptr : GetProcAddress(base, "CtrlRoutine");
  if (routine == nullptr)
    routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  return reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
}

// Delivers the console event `event` to the process `pid` as the system does.
bool deliver_console_event(DWORD pid, DWORD event) {
  const LPTHREAD_START_ROUTINE routine = ctrl_routine();
  if (routine == nullptr) return false;
  HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION |
                                   PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_VM_READ,
                               FALSE, pid);
  if (process == nullptr) return false;
  HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  CloseHandle(process);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

// Whether the process `pid` has ended (or is gone) within `limit`.
bool ended_within(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  CloseHandle(process);
  return waited == WAIT_OBJECT_0;
}

std::optional<DWORD> read_pid(const fs::path& file) {
  const platform::FileRead read = platform::read_regular_file(file, 64);
  if (read.status != platform::FileRead::Status::kOk || read.bytes.empty()) return std::nullopt;
  return static_cast<DWORD>(std::stoul(read.bytes));
}

TEST_F(ZemSyncRepoTest, EachConsoleEventStopsAHangingFetchAndEndsTheCommand) {
  ASSERT_NE(ctrl_routine(), nullptr) << "the system has no CtrlRoutine";
  // origin's upload-pack never answers: the fetch waits until it is ended.
  const fs::path helper_dir = temp_.path() / "upload-pack";
  const fs::path upload_pack = zem::testing::install_stand_in(helper_dir, L"slow-editor.exe");
  std::string helper_command = platform::path_to_utf8_lossy(upload_pack);
  for (char& c : helper_command) {
    if (c == '\\') c = '/';
  }
  zem::testing::git_ok(work_, {"config", "remote.origin.uploadpack", helper_command});
  const fs::path pid_file = helper_dir / "slow-editor.pid";

  struct Case {
    const char* name;
    DWORD event;
    int status;
  };
  const Case cases[] = {
      {"console closed", CTRL_CLOSE_EVENT, 129},
      {"log-off", CTRL_LOGOFF_EVENT, 143},
      {"Ctrl+C", CTRL_C_EVENT, 130},
      {"Ctrl+Break", CTRL_BREAK_EVENT, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    auto spawned = platform::Process::spawn(fs::path(ZEM_SYNC_EXE), {"pull", "--json", work_text_},
                                            platform::SpawnOptions{});
    ASSERT_TRUE(std::holds_alternative<platform::Process>(spawned));
    platform::Process& command = std::get<platform::Process>(spawned);
    ASSERT_TRUE(zem::testing::appears_within(pid_file, 60s)) << "the fetch never reached origin";
    const std::optional<DWORD> helper = read_pid(pid_file);
    ASSERT_TRUE(helper);
    ASSERT_TRUE(deliver_console_event(command.id(), c.event)) << GetLastError();

    // Gone within a few seconds (the system itself would end it within 5 s
    // of a close), with the report written.
    auto collected = command.collect_output(std::chrono::steady_clock::now() + 20s);
    ASSERT_TRUE(std::holds_alternative<platform::CollectedOutput>(collected));
    const platform::CollectedOutput& output = std::get<platform::CollectedOutput>(collected);
    if (output.deadline_reached) command.terminate(/*graceful=*/false);
    EXPECT_FALSE(output.deadline_reached) << "still running 20 s after the event";
    const auto status = command.reap();
    ASSERT_TRUE(std::holds_alternative<int>(status));
    CommandRun run{std::get<int>(status), output.stdout_bytes, output.stderr_bytes};
    EXPECT_EQ(run.exit_status, c.status) << describe(run);
    const nlohmann::json json = test_support::expect_pull_json(run.out);
    EXPECT_EQ(json.value("outcome", ""), "stopped") << run.out;
    EXPECT_EQ(json.value("recorded", true), false) << run.out;

    EXPECT_TRUE(ended_within(*helper, 10s)) << "git's upload-pack still runs";
    EXPECT_FALSE(fs::exists(home() / "settings.json")) << "something was recorded";
  }
}

// Ctrl+C while the outcome waits for the settings lock that another program
// holds: the wait ends at once, and the command says that the rebase
// succeeded and its outcome was not recorded.
TEST_F(ZemSyncRepoTest, AStopWhileTheOutcomeWaitsForTheSettingsLock) {
  ASSERT_NE(ctrl_routine(), nullptr) << "the system has no CtrlRoutine";
  push_from_seeder("seed v2\n");
  const CommandRun run =
      test_support::pull_stopped_while_the_outcome_waits(work_, "seed v2\n", [](std::uint32_t pid) {
        EXPECT_TRUE(deliver_console_event(static_cast<DWORD>(pid), CTRL_C_EVENT));
      });
  test_support::expect_stopped_after_the_rebase_unrecorded(run, work_, "seed v2\n", home());
}

}  // namespace
}  // namespace zem::cli
