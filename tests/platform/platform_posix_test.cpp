// POSIX cases: raw bytes in names and values, execute permission, signals,
// process groups and descriptors of real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/files_testing.h"
#include "common/platform/os_posix.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "platform/platform_testing.h"

namespace zem::platform {
namespace {

using namespace std::chrono_literals;
using test::collect;
using test::entries;
using test::in_seconds;
using test::read_file;
using test::reap;
using test::ScratchDir;
using test::write_file;

// ---------------------------------------------------------------------------
// Environment and paths

TEST(PosixEnvironment, NotUnicodeShowsInvalidBytesEscaped) {
  constexpr const char* kVar = "ZEM_PLATFORM_TEST_RAW";
  ASSERT_FALSE(set_env_raw_for_testing(kVar, {'a', 0xFF, '"', 0xC3, 0xA9, 0xE2, 0x82, '\n', 0x1F}));
  const EnvValue got = get_env(kVar);
  ASSERT_TRUE(std::holds_alternative<EnvNotUnicode>(got)) << got.index();
  EXPECT_EQ(std::get<EnvNotUnicode>(got).quoted, "\"a\\xFF\\\"é\\xE2\\x82\\n\\u{1f}\"");
  EXPECT_STREQ(std::getenv(kVar), "a\xFF\"\xC3\xA9\xE2\x82\n\x1F");

  // Code units above 0xFF keep only their low byte.
  ASSERT_FALSE(set_env_raw_for_testing(kVar, {0x141, 0x142}));
  const EnvValue low = get_env(kVar);
  ASSERT_TRUE(std::holds_alternative<std::string>(low)) << low.index();
  EXPECT_EQ(std::get<std::string>(low), "AB");
  ASSERT_FALSE(unset_env(kVar));
}

// Opening a named pipe for reading would wait for a writer; a device such as
// /dev/zero never ends.
TEST(ReadRegularFile, NeverOpensPipesOrDevices) {
  const zem::testing::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(fifo, 1 << 20).status, FileRead::Status::kNotAFile);
  EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20).status, FileRead::Status::kNotAFile);

  std::filesystem::create_symlink("/dev/zero", dir.path() / "link");
  EXPECT_EQ(read_regular_file(dir.path() / "link", 1 << 20).status, FileRead::Status::kNotAFile);
}

TEST(PosixPaths, InvalidBytesHaveNoExactText) {
  const std::filesystem::path p(
      "dir/a\xFF"
      "b\xC3");
  EXPECT_EQ(path_to_utf8(p), std::nullopt);
  EXPECT_EQ(path_to_utf8_lossy(p), "dir/a\uFFFDb\uFFFD");
}

// ---------------------------------------------------------------------------
// find_program_on_path. Every case that changes PATH or the working
// directory is in this suite, and each restores them.

class FindProgramOnPath : public ::testing::Test {
 protected:
  // PATH and the working directory are process-wide.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  static constexpr const char* kName = "zem-fake-git";

  // An executable file (or `mode`) named kName in `sub` of the scratch dir.
  std::filesystem::path put_program(const std::string& sub, mode_t mode = 0755) {
    const auto d = dir_.path() / sub;
    std::filesystem::create_directories(d);
    const auto file = d / kName;
    write_file(file, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return file;
  }

  zem::testing::EnvGuard path_{"PATH"};
  ScratchDir dir_;
  zem::testing::CurrentDirGuard cwd_{dir_.path()};
};

TEST_F(FindProgramOnPath, NeverUsesEmptyDotOrRelativeEntries) {
  put_program(".");
  put_program("rel");
  put_program("rel/deeper");
  for (const char* path : {"", ":", ".", "rel", "rel/deeper", ":.:rel:./rel:rel/deeper:"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::setenv("PATH", path, 1), 0);
    EXPECT_EQ(find_program_on_path(kName), std::nullopt);
  }
  ::unsetenv("PATH");
  EXPECT_EQ(find_program_on_path(kName), std::nullopt);
}

TEST_F(FindProgramOnPath, FindsTheFirstExecutableInAnAbsoluteEntry) {
  put_program(".");
  put_program("not-executable", 0644);
  std::filesystem::create_directories(dir_.path() / "a-directory" / kName);
  const auto wanted = put_program("bin");
  put_program("later-bin");
  const std::string abs = dir_.path().string();
  const std::string path = ".::rel:" + abs + "/not-executable:" + abs + "/a-directory:" + abs +
                           "/bin/:" + abs + "/later-bin";
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  const auto found = find_program_on_path(kName);
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::filesystem::equivalent(*found, wanted)) << *found;
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(find_program_on_path("zem-no-such-program"), std::nullopt);
  // A name with a directory part is not searched for.
  EXPECT_EQ(find_program_on_path(std::string("bin/") + kName), std::nullopt);
}

// ---------------------------------------------------------------------------
// Processes

constexpr const char* kSh = "/bin/sh";

// The program's absolute path, looked up once (PATH may change in the suite
// above, but is restored after each of its tests).
std::filesystem::path program(const char* name) {
  const auto found = find_program_on_path(name);
  return found ? *found : std::filesystem::path("/bin") / name;
}

Process spawn_ok(const std::filesystem::path& prog, const std::vector<std::string>& args,
                 const SpawnOptions& options = {}) {
  auto result = Process::spawn(prog, args, options);
  if (auto* ec = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "spawn " << prog << ": " << ec->message();
    std::abort();
  }
  return std::get<Process>(std::move(result));
}

Process sh(const std::string& script, const SpawnOptions& options = {}) {
  return spawn_ok(kSh, {"-c", script}, options);
}

// The one-letter state of a process from /proc, or ' ' when it is gone.
char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return ' ';
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits until the process is gone or a zombie nobody reaps (as in a
// container without an init that reaps).
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const char s = proc_state(pid);
    if (s == ' ' || s == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Process, PassesArgumentsUnchangedAndCollectsBothStreams) {
  Process p = spawn_ok(kSh, {"-c", "printf '[%s]\\n' \"$@\"; printf 'to err' >&2", "sh", "a b", "",
                             "q\"uo'te", "back\\slash", "ü€", "*"});
  const CollectedOutput out = collect(p);
  EXPECT_EQ(out.stdout_bytes, "[a b]\n[]\n[q\"uo'te]\n[back\\slash]\n[ü€]\n[*]\n");
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(reap(p), 0);
}

// The change goes to the child alone; names are bytes, compared exactly,
// and a value need not be UTF-8; a later setting of a name wins.
TEST(Process, EnvironmentChangeIsAppliedToACopyOfOurs) {
  const auto lock = zem::testing::lock_tests();
  const zem::testing::EnvGuard guard(
      {"ZEM_ENV_GONE", "ZEM_ENV_SET", "ZEM_ENV_KEPT", "zem_env_kept"});
  ASSERT_FALSE(set_env("ZEM_ENV_GONE", "1"));
  ASSERT_FALSE(set_env("ZEM_ENV_SET", "old"));
  ASSERT_FALSE(set_env("ZEM_ENV_KEPT", "kept"));
  SpawnOptions options;
  options.environment.remove = {"ZEM_ENV_GONE", "zem_env_kept"};
  options.environment.set = {
      {"ZEM_ENV_SET", "first"}, {"ZEM_ENV_NEW", "caf\xe9"}, {"ZEM_ENV_SET", "new"}};
  Process p = spawn_ok(program("env"), {}, options);
  const CollectedOutput out = collect(p);
  EXPECT_EQ(reap(p), 0);
  const std::string text = "\n" + out.stdout_bytes;
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = text.find("\n" + line); at != std::string::npos;
         at = text.find("\n" + line, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("ZEM_ENV_GONE="), 0U) << out.stdout_bytes;
  EXPECT_EQ(count("ZEM_ENV_KEPT=kept\n"), 1U) << out.stdout_bytes;
  EXPECT_EQ(count("ZEM_ENV_SET="), 1U) << out.stdout_bytes;
  EXPECT_EQ(count("ZEM_ENV_SET=new\n"), 1U) << out.stdout_bytes;
  EXPECT_EQ(count("ZEM_ENV_NEW=caf\xe9\n"), 1U) << out.stdout_bytes;
  EXPECT_EQ(count("PATH="), 1U) << out.stdout_bytes;
  for (const auto& [name, value] :
       {std::pair{"ZEM_ENV_SET", "old"}, std::pair{"ZEM_ENV_GONE", "1"}}) {
    const EnvValue own = get_env(name);
    ASSERT_NE(non_empty(own), nullptr) << name;
    EXPECT_EQ(*non_empty(own), value) << name;
  }
}

TEST(Process, EnvironmentChangeWithAnInvalidNameOrValueStartsNothing) {
  const std::vector<EnvironmentChange> cases = {
      {{""}, {}},        {{"A=B"}, {}},        {{std::string("A\0B", 3)}, {}},
      {{}, {{"", "x"}}}, {{}, {{"A=B", "x"}}}, {{}, {{"A", std::string("x\0y", 3)}}},
  };
  for (const EnvironmentChange& change : cases) {
    SpawnOptions options;
    options.environment = change;
    auto result = Process::spawn(program("true"), {}, options);
    ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
    EXPECT_EQ(std::get<std::error_code>(result), std::errc::invalid_argument);
  }
}

TEST(Process, ExitStatusAndSignals) {
  const struct {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Process p = sh(c.script);
    collect(p);
    EXPECT_EQ(reap(p), c.status);
  }
}

TEST(Process, DrainsMegabytesOnBothStreamsAtOnce) {
  // Each stream is written while the other one stays full, so reading one
  // stream to its end before the other would deadlock.
  Process p =
      sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 5000000 /dev/zero | tr '\\0' o;"
         " head -c 2000000 /dev/zero | tr '\\0' E >&2");
  const CollectedOutput out = collect(p);
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(out.stdout_bytes, std::string(5000000, 'o'));
  EXPECT_EQ(out.stderr_bytes, std::string(3000000, 'e') + std::string(2000000, 'E'));
  EXPECT_EQ(reap(p), 0);
}

TEST(Process, StdinIsTheNullDevice) {
  Process p = spawn_ok(program("cat"), {});
  const CollectedOutput out = collect(p, in_seconds(20));
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(reap(p), 0);

  Process q = sh("readlink /proc/self/fd/0");
  EXPECT_EQ(collect(q).stdout_bytes, "/dev/null\n");
  EXPECT_EQ(reap(q), 0);
}

TEST(Process, DiscardedOutputGoesToTheNullDevice) {
  ScratchDir dir;
  const auto report = dir.path() / "fds";
  SpawnOptions options;
  options.output_mode = OutputMode::kDiscard;
  Process p =
      sh("echo out; echo err >&2; a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2);"
         " echo \"$a $b\" > '" +
             report.string() + "'",
         options);
  // Without pipes there is nothing to collect.
  const CollectedOutput out = collect(p);
  EXPECT_EQ(out.stdout_bytes, "");
  EXPECT_EQ(out.stderr_bytes, "");
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(read_file(report), "/dev/null /dev/null\n");
}

TEST(Process, NoDescriptorOfTheParentLeaks) {
  // Descriptors that other code opened without close-on-exec stay out too.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cloexec, 0);
  Process other = sh("exit 0");  // another child's pipes are open meanwhile
  // `ls` opens the directory it lists, so it sees one descriptor of its own.
  Process p = spawn_ok(program("ls"), {"/proc/self/fd"});
  const CollectedOutput out = collect(p);
  std::istringstream lines(out.stdout_bytes);
  std::vector<std::string> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(line);
  ASSERT_EQ(fds.size(), 4u) << out.stdout_bytes;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
  EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(reap(other), 0);
  ::close(plain);
  ::close(cloexec);
}

// Parses "SigBlk:\t0000000000010000" from /proc/<pid>/status text.
unsigned long long signal_set(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << field << " in " << status;
    return ~0ULL;
  }
  return std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

TEST(Process, ChildGetsEmptySignalMaskAndDefaultSigpipe) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_usr1 {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  Process p = spawn_ok(program("cat"), {"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  const std::string status = collect(p).stdout_bytes;
  EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(signal_set(status, "SigBlk"), 0u) << status;
  const unsigned long long ignored = signal_set(status, "SigIgn");
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << std::hex << ignored;
  EXPECT_EQ(ignored & (1ULL << (SIGUSR1 - 1)), 0u) << std::hex << ignored;
}

TEST(Process, OwnProcessGroupMakesTheChildItsLeaderInANewSession) {
  SpawnOptions own;
  own.own_process_group = true;
  Process leader = spawn_ok(program("sleep"), {"30"}, own);
  Process member = spawn_ok(program("sleep"), {"30"});
  const auto leader_pid = static_cast<pid_t>(leader.id());
  const auto member_pid = static_cast<pid_t>(member.id());
  EXPECT_EQ(::getpgid(leader_pid), leader_pid);
  EXPECT_EQ(::getpgid(member_pid), ::getpgrp());
  // In a session of its own: no terminal of ours can stop it.
  EXPECT_EQ(::getsid(leader_pid), leader_pid);
  EXPECT_EQ(::getsid(member_pid), ::getsid(0));
  leader.terminate(false);
  member.terminate(false);
  EXPECT_EQ(reap(leader), 128 + SIGKILL);
  EXPECT_EQ(reap(member), 128 + SIGKILL);
}

TEST(Process, TerminatingTheGroupEndsGrandchildrenToo) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "grandchild";
  SpawnOptions own;
  own.own_process_group = true;
  Process p = sh("sleep 30 & echo $! > '" + pid_file.string() + ".part'; mv '" + pid_file.string() +
                     ".part' '" + pid_file.string() + "'; wait",
                 own);
  ASSERT_TRUE(zem::testing::appears_within(pid_file, 10s));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_NE(proc_state(grandchild), ' ');

  p.terminate(true);
  const CollectedOutput out = collect(p, in_seconds(20));
  EXPECT_FALSE(out.deadline_reached);  // every holder of the pipes is gone
  EXPECT_EQ(reap(p), 128 + SIGTERM);
  EXPECT_TRUE(ends_within(grandchild, 10s));
}

// The grandchild leaves the group and keeps the pipes: the child's own end
// ends collecting, with what the child wrote, long before the deadline.
TEST(Process, ChildsEndEndsCollectingWhileAnotherSessionHoldsThePipes) {
  if (!find_program_on_path("setsid")) GTEST_SKIP() << "no setsid";
  Process p = sh("setsid sleep 30 & echo $!", SpawnOptions{.own_process_group = true});
  const CollectedOutput out = collect(p, in_seconds(20));
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_TRUE(out.ended_before_end_of_file);
  EXPECT_EQ(reap(p), 0);

  ASSERT_FALSE(out.stdout_bytes.empty());
  const pid_t sleeper = std::stoi(out.stdout_bytes);
  EXPECT_NE(proc_state(sleeper), ' ');
  terminate_process_by_id(static_cast<std::uint32_t>(sleeper));
  EXPECT_TRUE(ends_within(sleeper, 10s));
}

// While the child itself runs, only the deadline ends collecting.
TEST(Process, DeadlineEndsCollectingWhileTheChildRuns) {
  if (!find_program_on_path("setsid")) GTEST_SKIP() << "no setsid";
  Process p =
      sh("setsid sleep 30 & echo $!; exec sleep 30", SpawnOptions{.own_process_group = true});
  const auto start = std::chrono::steady_clock::now();
  const CollectedOutput out = collect(p, in_seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.deadline_reached);
  EXPECT_FALSE(out.ended_before_end_of_file);
  EXPECT_GE(took, 900ms);
  p.terminate(false);
  (void)reap(p);
  ASSERT_FALSE(out.stdout_bytes.empty());
  const pid_t sleeper = std::stoi(out.stdout_bytes);
  terminate_process_by_id(static_cast<std::uint32_t>(sleeper));
  EXPECT_TRUE(ends_within(sleeper, 10s));
}

TEST(Process, WaitForExitKeepsThePidUntilReap) {
  Process p = sh("exit 7");
  const auto pid = static_cast<pid_t>(p.id());
  EXPECT_FALSE(p.wait_for_exit());
  // Ended, yet still ours: a zombie that signals can reach harmlessly.
  EXPECT_EQ(proc_state(pid), 'Z');
  EXPECT_EQ(::kill(pid, 0), 0);
  p.terminate(false);
  EXPECT_EQ(reap(p), 7);
  EXPECT_EQ(proc_state(pid), ' ');
  p.terminate(false);  // no effect after reap
  EXPECT_TRUE(std::holds_alternative<std::error_code>(p.reap()));
}

TEST(Process, DestructorEndsAndReapsARunningChild) {
  pid_t pid = 0;
  {
    SpawnOptions own;
    own.own_process_group = true;
    Process p = spawn_ok(program("sleep"), {"30"}, own);
    pid = static_cast<pid_t>(p.id());
    Process moved = std::move(p);
    EXPECT_EQ(p.id(), 0u);
    EXPECT_EQ(moved.id(), static_cast<std::uint32_t>(pid));
  }
  EXPECT_EQ(proc_state(pid), ' ');
}

TEST(Process, TerminateFromAnotherThread) {
  Process p = spawn_ok(program("sleep"), {"30"});
  std::thread killer([&p] {
    std::this_thread::sleep_for(100ms);
    p.terminate(false);
  });
  const CollectedOutput out = collect(p, in_seconds(20));
  killer.join();
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(reap(p), 128 + SIGKILL);
}

// No child of this process is left, running or ended.
bool no_child_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST(Process, AProgramThatCannotBeStartedIsAnErrorAndLeavesNoChild) {
  ScratchDir dir;
  const auto plain = dir.path() / "plain-file";
  write_file(plain, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  const auto no_format = dir.path() / "no-format";
  write_file(no_format,
             "\x7f"
             "ELF but not really\n");
  ASSERT_EQ(::chmod(no_format.c_str(), 0755), 0);
  const auto bad_interpreter = dir.path() / "bad-interpreter";
  write_file(bad_interpreter, "#!" + (dir.path() / "no-such-shell").string() + "\n");
  ASSERT_EQ(::chmod(bad_interpreter.c_str(), 0755), 0);
  const struct {
    std::filesystem::path program;
    int error;
  } cases[] = {
      {dir.path() / "missing", ENOENT},
      {dir.path() / "missing-dir" / "program", ENOENT},
      {plain, EACCES},
      {dir.path(), EACCES},
      {no_format, ENOEXEC},
      {bad_interpreter, ENOENT},
  };
  ASSERT_TRUE(no_child_left());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    for (const bool own_group : {false, true}) {
      SpawnOptions options;
      options.own_process_group = own_group;
      auto result = Process::spawn(c.program, {"x"}, options);
      ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
      EXPECT_EQ(std::get<std::error_code>(result),
                std::error_code(c.error, std::system_category()));
      EXPECT_TRUE(no_child_left());
    }
  }
}

// Only the listed dispositions are reset: one that a parent such as nohup
// ignores on purpose stays ignored, as exec keeps it.
TEST(Process, OtherIgnoredSignalsStayIgnoredAndHandledOnesAreNotInherited) {
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1 {};
  struct sigaction old_hup {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);

  Process p = spawn_ok(program("cat"), {"/proc/self/status"});

  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  const std::string status = collect(p).stdout_bytes;
  EXPECT_EQ(reap(p), 0);
  EXPECT_EQ(signal_set(status, "SigCgt"), 0u) << status;
  EXPECT_NE(signal_set(status, "SigIgn") & (1ULL << (SIGHUP - 1)), 0u) << status;
  EXPECT_EQ(signal_set(status, "SigIgn") & (1ULL << (SIGUSR1 - 1)), 0u) << status;
}

#if ZEM_SPAWN_VFORK

// The parent-death signal, seen by the test acting as the child subreaper
// of its descendants, so that it can reap an orphaned grandchild and see
// what ended it.
class ParentDeath : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L), 0); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L); }

  // The status the adopted process `pid` ended with within `limit`, or -1.
  static int adopted_ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(ParentDeath, AChildEndsWithItsCallerKilled) {
  ScratchDir dir;
  const auto id_file = dir.path() / "child-id";
  Process caller =
      spawn_ok(ZEM_DYING_CALLER, {"spawn", id_file.string(), program("sleep").string(), "30"});
  ASSERT_TRUE(zem::testing::appears_within(id_file, 20s));
  const pid_t grandchild = std::stoi(read_file(id_file));
  ASSERT_NE(proc_state(grandchild), ' ');
  EXPECT_EQ(::getsid(grandchild), grandchild);

  caller.terminate(false);
  EXPECT_EQ(reap(caller), 128 + SIGKILL);
  const int status = adopted_ends_within(grandchild, 1s);
  if (status == -1) {
    ADD_FAILURE() << "the grandchild outlived its caller by a second";
    ::kill(grandchild, SIGKILL);  // ours to reap, so the id is still its own
    ::waitpid(grandchild, nullptr, 0);
    return;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The signal follows the thread that started the child, not the process:
// the runner's calling thread is the one that waits for git.
TEST_F(ParentDeath, AChildEndsWithTheThreadThatStartedIt) {
  std::optional<Process> child;
  std::thread starter([&child] { child.emplace(spawn_ok(program("sleep"), {"30"})); });
  starter.join();
  ASSERT_TRUE(child);
  const bool ended = ends_within(static_cast<pid_t>(child->id()), 1s);
  EXPECT_TRUE(ended) << "the child outlived the thread that started it by a second";
  if (!ended) child->terminate(false);
  EXPECT_EQ(reap(*child), 128 + SIGTERM);
}

// A parent that ended between the vfork and the parent-death signal is
// seen as a parent other than ours: the child runs nothing.
TEST_F(ParentDeath, AChildWhoseParentEndedBeforeItsSignalWasSetRunsNothing) {
  ScratchDir dir;
  const auto marker = dir.path() / "ran";
  ASSERT_TRUE(no_child_left());
  auto result =
      os::spawn_expecting_parent(kSh, {"-c", ": > '" + marker.string() + "'"}, {}, ::getppid());
  ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
  EXPECT_EQ(std::get<std::error_code>(result), std::error_code(ESRCH, std::system_category()));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(no_child_left());

  // With our own id the same start runs.
  auto started =
      os::spawn_expecting_parent(kSh, {"-c", ": > '" + marker.string() + "'"}, {}, ::getpid());
  ASSERT_TRUE(std::holds_alternative<os::ChildPtr>(started));
  os::ChildPtr& ran = std::get<os::ChildPtr>(started);
  EXPECT_FALSE(os::wait_for_exit(*ran));
  EXPECT_EQ(std::get<int>(os::exit_status(*ran)), 0);
  EXPECT_FALSE(os::release(*ran));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

#endif  // ZEM_SPAWN_VFORK

// ---------------------------------------------------------------------------
// Light threads

bool same_cpus(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b) != 0; }

// What the thread sees of itself, from within: its signal mask, its
// affinity and its stack.
struct SeenInThread {
  sigset_t mask{};
  cpu_set_t cpus{};
  std::size_t stack_size = 0;
};

TEST(LightThread, SmallStackSignalsBlockedOnTheCallersProcessorAndTheCallerUnchanged) {
  sigset_t own_mask;
  sigemptyset(&own_mask);
  sigaddset(&own_mask, SIGUSR2);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &own_mask, &old_mask), 0);
  cpu_set_t own_cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof own_cpus, &own_cpus), 0);

  SeenInThread seen;
  {
    auto started = LightThread::start([&seen] {
      ::pthread_sigmask(SIG_SETMASK, nullptr, &seen.mask);
      ::sched_getaffinity(0, sizeof seen.cpus, &seen.cpus);
      pthread_attr_t attr;
      if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &seen.stack_size);
        ::pthread_attr_destroy(&attr);
      }
    });
    ASSERT_TRUE(std::holds_alternative<LightThread>(started));
  }

  sigset_t mask_after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old_mask, &mask_after), 0);
  cpu_set_t cpus_after;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus_after, &cpus_after), 0);
  // The caller keeps its own mask and affinity.
  for (const int sig : {SIGUSR2, SIGUSR1, SIGTERM, SIGINT}) {
    EXPECT_EQ(sigismember(&mask_after, sig), sigismember(&own_mask, sig)) << sig;
  }
  EXPECT_TRUE(same_cpus(cpus_after, own_cpus));

  // The thread blocks every signal a handler could be run for.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE}) {
    EXPECT_EQ(sigismember(&seen.mask, sig), 1) << sig;
  }
  // Bound to one processor of the caller's set: the one it ran on at the
  // start (it may have moved since it was asked here).
  EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
  cpu_set_t within;
  CPU_AND(&within, &seen.cpus, &own_cpus);
  EXPECT_TRUE(same_cpus(within, seen.cpus));
  // A small stack, far from the default of megabytes (sanitizers add their
  // own share to it).
  EXPECT_GE(seen.stack_size, LightThread::kStackSize);
  EXPECT_LT(seen.stack_size, std::size_t{1} << 20);
}

cpu_set_t cpus_of(std::initializer_list<int> list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : list) CPU_SET(static_cast<std::size_t>(cpu), &set);
  return set;
}

TEST(LightThread, BoundOnlyToAProcessorInTheCallersCurrentMask) {
  const cpu_set_t mask = cpus_of({0, 2, 5});
  const struct {
    int observed;
    int bound;
  } cases[] = {{0, 0}, {2, 2}, {5, 5}, {1, -1}, {3, -1}, {-1, -1}, {CPU_SETSIZE, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    EXPECT_EQ(os::light_thread_cpu(c.observed, mask), c.bound);
  }
  EXPECT_EQ(os::light_thread_cpu(0, cpus_of({})), -1);
}

// The affinity a thread started through the OS layer had, seen from within.
struct AffinitySeen {
  cpu_set_t cpus{};
  static void record(void* self) {
    ::sched_getaffinity(0, sizeof(cpu_set_t), &static_cast<AffinitySeen*>(self)->cpus);
  }
};

// Restores the calling thread's affinity.
class AffinityGuard {
 public:
  AffinityGuard() { ok_ = ::pthread_getaffinity_np(::pthread_self(), sizeof old_, &old_) == 0; }
  AffinityGuard(const AffinityGuard&) = delete;
  AffinityGuard& operator=(const AffinityGuard&) = delete;
  ~AffinityGuard() {
    if (ok_) ::pthread_setaffinity_np(::pthread_self(), sizeof old_, &old_);
  }
  bool ok() const { return ok_; }
  const cpu_set_t& old() const { return old_; }

 private:
  cpu_set_t old_{};
  bool ok_ = false;
};

// Another thread of the host may change the caller's mask just after its
// processor was read: the thread must then not be bound to that processor.
TEST(LightThread, NotBoundToTheCallersProcessorOnceItLeftTheCallersMask) {
  const AffinityGuard guard;
  ASSERT_TRUE(guard.ok());
  if (CPU_COUNT(&guard.old()) < 2) GTEST_SKIP() << "a single processor";
  const int seen = ::sched_getcpu();
  ASSERT_GE(seen, 0);
  cpu_set_t others = guard.old();
  CPU_CLR(static_cast<std::size_t>(seen), &others);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof others, &others), 0);

  AffinitySeen inside;
  const os::ThreadStart start{&AffinitySeen::record, &inside};
  auto started = os::start_light_thread_seen_on(start, LightThread::kStackSize, seen);
  ASSERT_TRUE(std::holds_alternative<os::NativeThread>(started));
  os::join_thread(std::get<os::NativeThread>(started));
  EXPECT_FALSE(CPU_ISSET(static_cast<std::size_t>(seen), &inside.cpus));
  cpu_set_t within;
  CPU_AND(&within, &inside.cpus, &others);
  EXPECT_TRUE(same_cpus(within, inside.cpus));

  // Through LightThread, with the caller now held to one processor that is
  // not the one it ran on: bound to that one.
  const int other = [&] {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &others)) return cpu;
    }
    return -1;
  }();
  const cpu_set_t only = cpus_of({other});
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof only, &only), 0);
  cpu_set_t seen_cpus;
  CPU_ZERO(&seen_cpus);
  {
    auto thread =
        LightThread::start([&seen_cpus] { ::sched_getaffinity(0, sizeof seen_cpus, &seen_cpus); });
    ASSERT_TRUE(std::holds_alternative<LightThread>(thread));
  }
  EXPECT_TRUE(same_cpus(seen_cpus, only));
}

// Static TLS of this executable that the light thread's stack must hold.
thread_local char tls_block[32 << 10];

TEST(LightThread, StackTakesTheStaticTlsOnTop) {
  // A store the compiler must keep, so the block stays in the executable.
  static_cast<volatile char*>(tls_block)[sizeof tls_block - 1] = 1;
  const std::optional<std::size_t> size = os::light_thread_stack_size(LightThread::kStackSize);
  ASSERT_TRUE(size);  // glibc and every system with dl_iterate_phdr
  EXPECT_GE(*size, LightThread::kStackSize + sizeof tls_block);
  EXPECT_EQ(*size % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 0u);
  // Far below the default stack: this executable has little TLS.
  EXPECT_LT(*size, LightThread::kStackSize + (std::size_t{256} << 10));
}

// Host programs with 56 KiB, 58 KiB and 1 MiB of thread_local storage, and
// one with 100 bytes aligned to 64 KiB: a
// light thread that waits as the watchdog does, and git through the runner,
// in both orders. Before the TLS was counted, 56 KiB crashed the watchdog
// and 58 KiB made every start fail with EINVAL; so did 100 bytes aligned to
// 64 KiB, before a refused light thread fell back to the default stack.
TEST(LightThread, WorksInHostsWithLargeThreadLocalStorage) {
  std::vector<std::string> hosts;
  std::istringstream list(ZEM_TLS_HOSTS);
  for (std::string host; std::getline(list, host, ':');) hosts.push_back(host);
  ASSERT_EQ(hosts.size(), 4u);
  for (const std::string& host : hosts) {
    for (const char* order : {"thread-first", "runner-first"}) {
      SCOPED_TRACE(host + " " + order);
      Process p = spawn_ok(host, {order});
      const CollectedOutput out = collect(p, in_seconds(60));
      EXPECT_EQ(reap(p), 0) << out.stderr_bytes;
      EXPECT_EQ(out.stderr_bytes, "");
      if (zem::testing::git_available()) {
        EXPECT_EQ(out.stdout_bytes.rfind("git version", 0), 0u) << out.stdout_bytes;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Files

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PosixReplaceFile, KeepsModeOfExistingFileAndUsesUmaskForNewOnes) {
  ScratchDir dir;
  const mode_t mask = ::umask(022);
  const auto fresh = dir.path() / "fresh";
  ASSERT_FALSE(replace_file_atomically(fresh, "x"));
  EXPECT_EQ(mode_of(fresh), 0644u);

  for (const mode_t mode : {0600u, 0755u, 0640u}) {
    SCOPED_TRACE(mode);
    const auto file = dir.path() / ("m" + std::to_string(mode));
    write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_FALSE(replace_file_atomically(file, "new"));
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), mode);
  }
  ::umask(mask);
}

TEST(PosixReplaceFile, ReplacesWhatAChainOfRelativeLinksNames) {
  ScratchDir dir;
  const auto& d = dir.path();
  std::filesystem::create_directories(d / "real" / "sub");
  std::filesystem::create_directories(d / "links");
  write_file(d / "real" / "sub" / "settings.json", "old");
  ::chmod((d / "real" / "sub" / "settings.json").c_str(), 0600);
  // links/a -> b (relative, same dir), links/b -> ../real/sub/settings.json
  std::filesystem::create_symlink("b", d / "links" / "a");
  std::filesystem::create_symlink("../real/sub/settings.json", d / "links" / "b");

  ASSERT_FALSE(replace_file_atomically(d / "links" / "a", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "links" / "a"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "links" / "b"));
  EXPECT_EQ(std::filesystem::read_symlink(d / "links" / "a"), "b");
  EXPECT_EQ(read_file(d / "real" / "sub" / "settings.json"), "new");
  EXPECT_EQ(mode_of(d / "real" / "sub" / "settings.json"), 0600u);
  EXPECT_EQ(entries(d / "links"), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(entries(d / "real" / "sub"), std::set<std::string>{"settings.json"});

  // A dangling link: the file it names is created, the link stays.
  std::filesystem::create_symlink("../real/later.json", d / "links" / "dangling");
  ASSERT_FALSE(replace_file_atomically(d / "links" / "dangling", "made"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / "links" / "dangling"));
  EXPECT_EQ(read_file(d / "real" / "later.json"), "made");

  // A loop of links fails and creates nothing.
  std::filesystem::create_symlink("loop2", d / "links" / "loop1");
  std::filesystem::create_symlink("loop1", d / "links" / "loop2");
  const auto before = entries(d / "links");
  EXPECT_TRUE(replace_file_atomically(d / "links" / "loop1", "x"));
  EXPECT_EQ(entries(d / "links"), before);
}

}  // namespace
}  // namespace zem::platform
