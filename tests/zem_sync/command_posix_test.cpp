// zem-sync as a person sees it on a pseudo-terminal, stopped by signals,
// started by a parent that left odd dispositions or standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/sync/explain.h"
#include "zem_sync/command_testing.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::CommandRun;
using test_support::describe;
using test_support::run_zem_sync;
using test_support::ZemSyncRepoTest;
using zem::testing::git_ok;
using zem::testing::git_stdout;

std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// zem-sync running on a pseudo-terminal of its own.
class TerminalRun {
 public:
  // `columns`: the terminal's width (0: the pseudo-terminal's default, which
  // tells none).
  explicit TerminalRun(std::vector<std::string> args, unsigned short columns = 0) {
    std::string program = ZEM_SYNC_EXE;
    std::vector<char*> argv = argv_of(program, args);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, columns == 0 ? nullptr : &size);
    if (pid_ < 0) throw zem::testing::FixtureFailure("forkpty failed");
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;
  ~TerminalRun() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& shown() const { return shown_; }

  // Reads what the command shows until `text` is there or `limit` passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (shown_.find(text) == std::string::npos) {
      if (Clock::now() >= until || !read_some(until)) return false;
    }
    return true;
  }

  // Reads to the end and reaps the command; its exit status.
  int finish() {
    while (read_some(std::nullopt)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return exit_status_of(status);
  }

 private:
  bool read_some(std::optional<Clock::time_point> until) {
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(master_, &fds);
      timeval tv{static_cast<time_t>(std::max<long long>(left.count(), 0) / 1000),
                 static_cast<suseconds_t>(std::max<long long>(left.count(), 0) % 1000 * 1000)};
      const int ready = select(master_ + 1, &fds, nullptr, nullptr, &tv);
      if (ready == 0) return true;  // nothing yet; the caller checks the time
      if (ready < 0) return errno == EINTR;
    }
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
      shown_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return n < 0 && errno == EINTR;  // EIO once the command has closed its side
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

std::string run_on_terminal(const std::vector<std::string>& args, int& exit_status) {
  TerminalRun run(args);
  exit_status = run.finish();
  return run.shown();
}

// The text with each line feed as the terminal shows it, CR LF.
std::string as_on_terminal(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The terminal's bytes without the progress lines: each one drawn from a CR
// and erased with spaces back to a CR.
std::string without_progress(const std::string& shown) {
  const std::string drawn_and_erased =
      std::regex_replace(shown, std::regex("\r(zem-sync: [^\r\n]*\\.\\.\\. \\d+ s| +)(?=\r)"), "");
  // The last erase's CR, before the next line.
  return std::regex_replace(drawn_and_erased, std::regex("\r(?!\n)"), "");
}

// The session of a live process by /proc/<pid>/stat; nullopt for one that
// is gone or has ended and waits to be reaped (which an init that reaps
// nobody, as in some containers, leaves for good).
std::optional<pid_t> session_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end_of_name + 1));
  std::string state;
  long long ppid = 0;
  long long group = 0;
  long long session = 0;
  if (!(fields >> state >> ppid >> group >> session) || state == "Z" || state == "X") {
    return std::nullopt;
  }
  return static_cast<pid_t>(session);
}

// The live processes of a session.
std::vector<pid_t> processes_in_session(pid_t session) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (session_of(pid) == session) found.push_back(pid);
  }
  return found;
}

class ZemSyncPosixTest : public ZemSyncRepoTest {
 protected:
  // origin's upload-pack starts only after `seconds`, and writes its
  // process id first: a fetch that takes that long.
  void slow_down_fetch(int seconds) {
    pid_file_ = temp_.path() / "upload-pack.pid";
    const fs::path wrapper = temp_.path() / "slow-upload-pack";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "echo $$ > '" << pid_file_.string() << ".new'\n"
                           << "mv '" << pid_file_.string() << ".new' '" << pid_file_.string()
                           << "'\n"
                           << "sleep " << seconds << "\n"
                           << "exec git upload-pack \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    git_ok(work_, {"config", "remote.origin.uploadpack", wrapper.string()});
  }

  // The upload-pack's process id once it has started.
  std::optional<pid_t> wait_for_upload_pack(std::chrono::milliseconds limit) const {
    const Clock::time_point until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::ifstream file(pid_file_);
      long long pid = 0;
      if (file >> pid) return static_cast<pid_t>(pid);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::string origin_main() const {
    return git_stdout(work_, {"rev-parse", "refs/remotes/origin/" + branch_});
  }

  fs::path pid_file_;
};

TEST_F(ZemSyncRepoTest, OnATerminalAPersonSeesThePlainText) {
  make_conflict();
  ASSERT_EQ(run_zem_sync({"pull", work_text_}).exit_status, 1);
  const CommandRun piped = run_zem_sync({"status"});
  ASSERT_EQ(piped.exit_status, 0) << describe(piped);

  int exit_status = -1;
  const std::string shown = run_on_terminal({"status"}, exit_status);
  EXPECT_EQ(exit_status, 0) << shown;
  // The terminal turns each line feed into CR LF; nothing else differs: no
  // colour, no cursor movement. The times relative to now may have moved on
  // by a second between the two runs.
  const std::regex relative(R"(((last failure|next attempt): +)[^(\r\n]*\()");
  EXPECT_EQ(std::regex_replace(shown, relative, "$1... ("),
            std::regex_replace(as_on_terminal(piped.out), relative, "$1... ("));
  EXPECT_TRUE(std::regex_search(
      shown,
      std::regex(
          R"(\r\nnext attempt: +in (1 minute|\d+ seconds) \((today|tomorrow) at \d\d:\d\d:\d\d\)\r\n)")))
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);

  // An error shows on the terminal the same way.
  const std::string error = run_on_terminal({"pull", "--branch", "a..b", work_text_}, exit_status);
  EXPECT_EQ(exit_status, 2);
  EXPECT_EQ(error, "zem-sync: \"a..b\" is not a valid branch name (see zem-sync --help)\r\n");
}

// The progress line: on a terminal, one line per step with its seconds,
// redrawn while the step runs and erased before anything else is written;
// never through a pipe, nor with --json.
TEST_F(ZemSyncPosixTest, ProgressLineOnATerminalOnly) {
  slow_down_fetch(2);
  push_from_seeder("seed v2\n");
  TerminalRun run({"pull", work_text_});
  EXPECT_EQ(run.finish(), 0) << run.shown();
  const std::string& shown = run.shown();
  for (const char* step : {"stash", "fetch from origin", "rebase"}) {
    EXPECT_NE(shown.find("\rzem-sync: " + std::string(step) + "... 0 s"), std::string::npos)
        << step << "\n"
        << shown;
  }
  EXPECT_NE(shown.find("\rzem-sync: fetch from origin... 1 s"), std::string::npos) << shown;
  EXPECT_EQ(without_progress(shown), as_on_terminal("1 commit came from origin/" + branch_ + "\n"))
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);

  // Through pipes: the same report, no progress.
  git_ok(work_, {"config", "--unset", "remote.origin.uploadpack"});
  push_from_seeder("seed v3\n");
  const CommandRun piped = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(piped.exit_status, 0) << describe(piped);
  EXPECT_EQ(piped.out, "1 commit came from origin/" + branch_ + "\n");
  EXPECT_EQ(piped.err, "");

  // --json on a terminal: the object alone.
  push_from_seeder("seed v4\n");
  TerminalRun json({"pull", "--json", work_text_});
  EXPECT_EQ(json.finish(), 0) << json.shown();
  EXPECT_EQ(json.shown().rfind("{\r\n", 0), 0U) << json.shown();
  EXPECT_EQ(json.shown().find("zem-sync:"), std::string::npos) << json.shown();
}

// What a terminal of `columns` shows after `bytes`: its rows, without their
// trailing blanks, the empty ones dropped. Like a common terminal it wraps
// when a character follows one in the last column; CR returns to the first.
std::vector<std::string> screen_of(const std::string& bytes, std::size_t columns) {
  std::vector<std::string> rows(1);
  std::size_t row = 0;
  std::size_t col = 0;
  for (const char c : bytes) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.resize(std::max(rows.size(), ++row + 1));
    } else {
      if (col == columns) {
        col = 0;
        rows.resize(std::max(rows.size(), ++row + 1));
      }
      std::string& line = rows[row];
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  std::vector<std::string> shown;
  for (std::string& line : rows) {
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) shown.push_back(line);
  }
  return shown;
}

// On a narrow terminal the progress line stays within one row (the width
// less one column), so that each redraw and the erase at the step's end
// leave nothing behind.
TEST_F(ZemSyncPosixTest, ProgressLineFitsANarrowTerminal) {
  for (const unsigned short columns :
       {static_cast<unsigned short>(20), static_cast<unsigned short>(30)}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    slow_down_fetch(2);
    push_from_seeder("seed v" + std::to_string(columns) + "\n");
    TerminalRun run({"pull", work_text_}, columns);
    EXPECT_EQ(run.finish(), 0) << run.shown();
    const std::string& shown = run.shown();
    EXPECT_NE(shown.find("\rzem-sync: "), std::string::npos) << "a progress line was drawn";
    // Each drawing, from its CR on.
    std::size_t begin = 0;
    while ((begin = shown.find("\rzem-sync: ", begin)) != std::string::npos) {
      const std::size_t end = shown.find_first_of("\r\n", begin + 1);
      EXPECT_LE(end - begin - 1, columns - 1U) << shown.substr(begin + 1, end - begin - 1);
      begin = end;
    }
    const std::string report = "1 commit came from origin/" + branch_;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < report.size(); i += columns) {
      expected.push_back(report.substr(i, columns));
    }
    EXPECT_EQ(screen_of(shown, columns), expected) << shown;
    git_ok(work_, {"config", "--unset", "remote.origin.uploadpack"});
  }
}

// A stop during a slow fetch: the command ends at once, says which step was
// stopped and that nothing was recorded, exits 128 + the signal, and leaves
// no process behind that could still move origin/<branch>.
TEST_F(ZemSyncPosixTest, ASignalStopsThePullAndLeavesNothingBehind) {
  const struct {
    const char* name;
    std::vector<int> signals;
    int exit_status;
    bool json;
    // Local changes, which the stash took before the stop.
    bool dirty;
  } cases[] = {
      {"SIGINT", {SIGINT}, 130, false, false},
      {"SIGTERM", {SIGTERM}, 143, false, false},
      {"SIGHUP after the stash", {SIGHUP}, 129, false, true},
      {"SIGINT twice", {SIGINT, SIGINT}, 130, false, false},
      {"SIGINT with --json", {SIGINT}, 130, true, false},
  };
  constexpr int kFetchSeconds = 4;
  slow_down_fetch(kFetchSeconds);
  push_from_seeder("seed v2\n");
  const std::string before = origin_main();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file_);
    if (c.dirty) std::ofstream(work_ / "notes.txt") << "not committed\n";
    const Clock::time_point started = Clock::now();
    TerminalRun run(c.json ? std::vector<std::string>{"pull", "--json", work_text_}
                           : std::vector<std::string>{"pull", work_text_});
    if (!c.json) {
      ASSERT_TRUE(run.wait_for("fetch from origin", 5s)) << run.shown();
    }
    const std::optional<pid_t> upload_pack = wait_for_upload_pack(5s);
    ASSERT_TRUE(upload_pack) << run.shown();
    const std::optional<pid_t> git_session = session_of(*upload_pack);
    ASSERT_TRUE(git_session);
    // git runs in a session of its own, which the terminal's signals never
    // reach: only the command's stop can end it.
    EXPECT_NE(*git_session, getsid(run.pid()));
    std::this_thread::sleep_for(300ms);
    const Clock::time_point signalled = Clock::now();
    for (const int signal : c.signals) {
      ASSERT_EQ(kill(run.pid(), signal), 0);
      std::this_thread::sleep_for(100ms);
    }
    const int status = run.finish();
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(status, c.exit_status) << run.shown();
    // Within a second or so, long before the fetch would have ended.
    EXPECT_LT(took, 2500ms);
    if (c.json) {
      const nlohmann::json printed =
          test_support::expect_pull_json(std::regex_replace(run.shown(), std::regex("\r\n"), "\n"));
      EXPECT_EQ(printed.at("outcome"), "stopped");
      EXPECT_EQ(printed.at("recorded"), false);
      EXPECT_EQ(printed.at("error").at("kind"), "cancelled");
      EXPECT_EQ(printed.at("error").at("step"), "fetch");
      EXPECT_EQ(printed.at("error").at("text"), "stopped during the fetch from origin");
    } else {
      std::string expected;
      if (c.dirty) {
        const std::string stash = git_stdout(work_, {"rev-parse", "--short", "refs/stash"});
        expected = "local changes are in the stash as stash@{0} (" + stash +
                   "), not applied back; to get them back: git -C " + sync::shell_word(work_text_) +
                   " stash pop\r\n";
        EXPECT_FALSE(fs::exists(work_ / "notes.txt"));
      }
      expected += "zem-sync: stopped during the fetch from origin; nothing was recorded\r\n";
      EXPECT_EQ(without_progress(run.shown()), expected) << run.shown();
    }
    // A second later no process of git's session is left.
    std::this_thread::sleep_for(1s);
    for (const pid_t left : processes_in_session(*git_session)) {
      std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
      std::string line;
      std::getline(stat, line);
      ADD_FAILURE() << "left behind: " << line;
    }
    // And nothing moves origin/<branch> once the fetch would have ended.
    std::this_thread::sleep_until(started + std::chrono::seconds(kFetchSeconds) + 500ms);
    EXPECT_EQ(origin_main(), before);
    EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v1\n");
  }
  // Nothing was recorded, not even the home.
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

struct RawRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

enum class Stdout { kPipe, kDevFull, kClosed, kPipeWithoutReader };

std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// Runs zem-sync with standard output as `out`, and SIGCHLD and SIGINT as the
// parent leaves them; standard error is collected.
RawRun run_raw(std::vector<std::string> args, Stdout out, bool ignore_sigchld = false,
               bool ignore_sigint = false,
               const std::function<void(pid_t)>& while_running = nullptr) {
  std::string program = ZEM_SYNC_EXE;
  std::vector<char*> argv = argv_of(program, args);
  int err_pipe[2];
  int out_pipe[2];
  if (pipe(err_pipe) != 0 || pipe(out_pipe) != 0) throw zem::testing::FixtureFailure("pipe");
  if (out == Stdout::kPipeWithoutReader) close(out_pipe[0]);
  const pid_t pid = fork();
  if (pid < 0) throw zem::testing::FixtureFailure("fork");
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    switch (out) {
      case Stdout::kDevFull: {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        break;
      }
      case Stdout::kClosed:
        close(1);
        break;
      case Stdout::kPipe:
      case Stdout::kPipeWithoutReader:
        dup2(out_pipe[1], 1);
        break;
    }
    if (ignore_sigchld) signal(SIGCHLD, SIG_IGN);
    if (ignore_sigint) signal(SIGINT, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_pipe[1]);
  close(out_pipe[1]);
  if (out != Stdout::kPipeWithoutReader && out != Stdout::kPipe) close(out_pipe[0]);
  if (while_running) while_running(pid);
  RawRun run;
  // The outputs are a few lines: neither pipe fills while the other is read.
  run.err = read_to_end(err_pipe[0]);
  if (out == Stdout::kPipe) run.out = read_to_end(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = exit_status_of(status);
  return run;
}

// Standard output that cannot be written: closed, it is found before
// anything runs; a full device or a pipe nobody reads, only once the pull has
// run; both with a status of their own, 3, and never a silent death by
// SIGPIPE.
TEST_F(ZemSyncRepoTest, OutputThatCannotBeWritten) {
  push_from_seeder("seed v2\n");
  RawRun run = run_raw({"pull", work_text_}, Stdout::kClosed);
  EXPECT_EQ(run.exit_status, 3) << run.err;
  EXPECT_EQ(run.err, "zem-sync: standard output is closed; nothing was run\n");
  EXPECT_FALSE(fs::exists(work_ / ".git" / "FETCH_HEAD"));

  run = run_raw({"pull", work_text_}, Stdout::kDevFull);
  EXPECT_EQ(run.exit_status, 3) << run.err;
  EXPECT_EQ(run.err, "zem-sync: could not write to standard output\n");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");

  push_from_seeder("seed v3\n");
  run = run_raw({"pull", work_text_}, Stdout::kPipeWithoutReader);
  EXPECT_EQ(run.exit_status, 3) << run.err;
  EXPECT_EQ(run.err, "zem-sync: could not write to standard output\n");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v3\n");

  for (const Stdout out : {Stdout::kDevFull, Stdout::kPipeWithoutReader}) {
    run = run_raw({"status"}, out);
    EXPECT_EQ(run.exit_status, 3) << run.err;
  }
}

// A parent that ignores SIGCHLD (which survives exec) would have every git
// refused: the command sets it back first.
TEST_F(ZemSyncRepoTest, AParentThatIgnoresSigchld) {
  push_from_seeder("seed v2\n");
  const RawRun run = run_raw({"pull", work_text_}, Stdout::kPipe, /*ignore_sigchld=*/true);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "1 commit came from origin/" + branch_ + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");
  EXPECT_EQ(settings_store::load_sync_settings().consecutive_failures, 0U);
}

// A SIGINT that the parent ignores (the background job of a shell without
// job control) stays ignored: the pull goes on to its end.
TEST_F(ZemSyncPosixTest, AnIgnoredSigintStaysIgnored) {
  slow_down_fetch(2);
  push_from_seeder("seed v2\n");
  const RawRun run = run_raw({"pull", work_text_}, Stdout::kPipe, false,
                             /*ignore_sigint=*/true, [this](pid_t pid) {
                               ASSERT_TRUE(wait_for_upload_pack(5s));
                               kill(pid, SIGINT);
                             });
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "1 commit came from origin/" + branch_ + "\n");
  EXPECT_EQ(zem::testing::read_text_normalized(work_ / "seed.txt"), "seed v2\n");
}

// Raw bytes from 0x80 to 0x9F in an argument (a C1 control to a terminal
// that reads 8-bit text) are shown escaped.
TEST_F(ZemSyncRepoTest, RawC1BytesInAnArgumentAreEscaped) {
  const std::string missing = platform::path_to_utf8_lossy(temp_.path() / "x");
  const CommandRun run = run_zem_sync({"pull", missing + "\x9B"
                                                         "31m\x85"});
  EXPECT_EQ(run.exit_status, 2) << describe(run);
  EXPECT_NE(run.err.find("x\\x9B31m\\x85\" does not exist"), std::string::npos) << run.err;
  for (const char c : run.err) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE(u >= 0x80 && u <= 0x9F) << run.err;
  }
}

// origin refuses the credentials (a stand-in upload-pack says what a server
// says): the hint is about credentials, not the network.
TEST_F(ZemSyncRepoTest, AuthenticationFailureHasItsHint) {
  const fs::path wrapper = temp_.path() / "refusing-upload-pack";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "echo \"fatal: Authentication failed for "
                            "'https://example.invalid/data.git/'\" >&2\n"
                         << "exit 128\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  git_ok(work_, {"config", "remote.origin.uploadpack", wrapper.string()});
  const CommandRun run = run_zem_sync({"pull", work_text_});
  EXPECT_EQ(run.exit_status, 1) << describe(run);
  EXPECT_NE(run.err.find("\n  fatal: Authentication failed for "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\nhint: origin wants credentials that git cannot ask for here"),
            std::string::npos)
      << run.err;
  const CommandRun json = run_zem_sync({"pull", "--json", work_text_});
  const nlohmann::json printed = test_support::expect_pull_json(json.out);
  EXPECT_EQ(printed.at("error").at("class"), "authentication");
  EXPECT_EQ(printed.at("error").at("step"), "fetch");
}

// Ctrl-C while the outcome waits for the settings lock that another program
// holds: the wait ends at once, and the command says that the rebase
// succeeded and its outcome was not recorded.
TEST_F(ZemSyncRepoTest, AStopWhileTheOutcomeWaitsForTheSettingsLock) {
  push_from_seeder("seed v2\n");
  const CommandRun run = test_support::pull_stopped_while_the_outcome_waits(
      work_, "seed v2\n", [](std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGINT); });
  test_support::expect_stopped_after_the_rebase_unrecorded(run, work_, "seed v2\n", home());
}

}  // namespace
}  // namespace zem::cli
