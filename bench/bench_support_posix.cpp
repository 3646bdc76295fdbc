/*
 * Starts a program and collects both of its output streams, times two functions against each
 * other, and keeps the figures in one map from row id to RowData. run_paired reduces its samples
 * to medians and hands them to record_medians, or hands an exception's message to fail. Both write
 * to the map through row, and the table is later built by reading it through find_row. The map and
 * the Setup object are function-local statics, so every caller in the process shares the same
 * state.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "bench_support.h"

extern char** environ;

namespace zem::bench {

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

Setup& setup() {
  static Setup instance;
  return instance;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv, since the pointer from getenv may not outlive a change
  // to the variable. An unset variable leaves old_ empty, which the destructor tells apart from
  // one set to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string path_with_first(const std::filesystem::path& dir) {
  std::string path = dir.native();
  // An empty PATH adds no colon: a trailing one would make an empty entry, which a PATH search
  // takes as the current directory.
  if (const char* old = std::getenv("PATH"); old != nullptr && *old != '\0') {
    path += ':';
    path += old;
  }
  return path;
}

PlainResult plain_run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps the original descriptors out of the program; the copies that dup2 makes at
  // 1 and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends are closed next. If they stayed open, the reads below would never
  // reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn of " + program.native() +
                             " failed: " + std::strerror(spawned));
  }

  PlainResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  char buffer[64 * 1024];
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t got = ::read(fds[k].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // A hang-up also counts as an event, so a stream that has ended is read once more, and the 0
      // from read closes it here.
      if (got <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;  // poll skips negative descriptors
        --open_fds;
        continue;
      }
      sinks[k]->append(buffer, static_cast<std::size_t>(got));
    }
  }
  // A descriptor is still open here only if poll failed and broke the loop.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 9 gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  // For {4, 1, 3, 2}, nth_element puts 3 at index 2 with 1 and 2 before it. The lower middle value
  // is their maximum, 2, and the result is 2.5.
  const double upper = *middle;
  const double lower = *std::max_element(values.begin(), middle);
  return (lower + upper) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // Ten values with p = 99 give 9.9, rounded up to rank 10, so index 9, the largest value.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const auto index = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return values[std::min(index, values.size() - 1)];
}

namespace {

std::map<std::string, RowData, std::less<>>& rows() {
  static std::map<std::string, RowData, std::less<>> instance;
  return instance;
}

}  // namespace

RowData& row(std::string_view id) {
  auto& all = rows();
  auto it = all.find(id);
  // A map does not move its elements, so references handed out earlier stay valid when an id is
  // added.
  if (it == all.end()) it = all.emplace(std::string(id), RowData{}).first;
  return it->second;
}

// Unlike row, this adds nothing, so an id that was never filled stays distinct from one with data.
const RowData* find_row(std::string_view id) {
  const auto& all = rows();
  const auto it = all.find(id);
  return it == all.end() ? nullptr : &it->second;
}

bool any_row_failed() {
  for (const auto& [id, data] : rows()) {
    if (!data.error.empty()) return true;
  }
  return false;
}

void fail(benchmark::State& state, std::string_view id, const std::string& message) {
  row(id).error = message;
  state.SkipWithError(message.c_str());
}

void run_paired(benchmark::State& state, std::string_view id, const std::function<void()>& measured,
                const std::function<void()>& baseline, const std::function<void()>& prepare) {
  std::vector<double> measured_s;
  std::vector<double> baseline_s;
  // A B | B A | A B | B A ...: from the second iteration on, exactly one
  // of the two runs of each iteration follows a run of its own kind, and
  // only that one is kept. So what a run leaves behind for the next one (a
  // thread still being torn down, caches) is charged to its own kind, as in
  // a program that calls it again and again, and never to the other.
  std::int64_t iteration = 0;
  const auto timed = [&](const std::function<void()>& f, std::vector<double>* sink) {
    if (prepare) prepare();
    const Clock::time_point start = Clock::now();
    f();
    const double elapsed = seconds_between(start, Clock::now());
    if (sink != nullptr) sink->push_back(elapsed);
    return elapsed;
  };
  try {
    for (auto _ : state) {
      double elapsed = 0;
      // Six iterations keep the measured runs of iterations 2 and 4 and the baseline runs of 1, 3
      // and 5.
      if (iteration % 2 == 0) {
        elapsed = timed(measured, iteration > 0 ? &measured_s : nullptr);
        timed(baseline, nullptr);
      } else {
        timed(baseline, &baseline_s);
        elapsed = timed(measured, nullptr);
      }
      ++iteration;
      state.SetIterationTime(elapsed);
    }
  } catch (const std::exception& e) {
    fail(state, id, e.what());
    return;
  }
  record_medians(state, id, median(measured_s), median(baseline_s));
}

void record_medians(benchmark::State& state, std::string_view id, double measured,
                    double baseline) {
  // One entry per call on each side, so index r stands for repetition r.
  row(id).measured.push_back(measured);
  row(id).baseline.push_back(baseline);
  state.counters["measured_ms"] = measured * 1e3;
  state.counters["baseline_ms"] = baseline * 1e3;
  state.counters["ratio"] = measured / baseline;
}

}  // namespace zem::bench
