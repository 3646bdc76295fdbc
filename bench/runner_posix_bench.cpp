// The git runner against a plain posix_spawn of the same program: its cost
// per call, its cost in a large parent, its time limit, and its behaviour
// under many threads; and the platform layer's process start against the
// posix_spawn that it replaced.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "common/platform/platform.h"
#include "zem/sync/git_runner.h"

extern char** environ;

namespace zem::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kGenerousLimit{30};

void expect_runner_ok(const std::vector<std::string>& args) {
  const sync::GitResult result = sync::run_git_with_timeout(args, kGenerousLimit);
  if (!result) {
    throw std::runtime_error("run_git_with_timeout failed: " + sync::debug_text(result.error()));
  }
}

void expect_plain_ok(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const PlainResult result = plain_run(program, args);
  if (result.exit_status != 0) {
    throw std::runtime_error(program.native() + " exited with " +
                             std::to_string(result.exit_status));
  }
}

// ---------------------------------------------------------------------------

void runner_version(benchmark::State& state) {
  const std::filesystem::path git = setup().real_git;
  run_paired(
      state, kRowVersion, [] { expect_runner_ok({"--version"}); },
      [&] { expect_plain_ok(git, {"--version"}); });
}

// ---------------------------------------------------------------------------

// The start that Process::spawn made with posix_spawn before it set the
// parent-death signal: a new session, an empty signal mask, the same
// dispositions reset, /dev/null as standard input, two pipes and no other
// descriptor; then waitpid.
void posix_spawn_and_reap(const std::filesystem::path& program) {
  int out[2];
  int err[2];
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
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGXFSZ, SIGCHLD, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  int status = 0;
  if (spawned == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (spawned != 0)
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  if (status != 0) throw std::runtime_error("the program exited with " + std::to_string(status));
}

void spawn_and_reap(const std::filesystem::path& program) {
  platform::SpawnOptions options;
  options.own_process_group = true;
  auto spawned = platform::Process::spawn(program, {}, options);
  if (auto* ec = std::get_if<std::error_code>(&spawned)) {
    throw std::runtime_error("Process::spawn failed: " + ec->message());
  }
  const std::variant<int, std::error_code> status = std::get<platform::Process>(spawned).reap();
  if (!std::holds_alternative<int>(status) || std::get<int>(status) != 0) {
    throw std::runtime_error("the program did not exit with 0");
  }
}

// Both start the stand-in git, which exits at once, so that the start itself
// is what is measured.
void spawn_vs_posix_spawn(benchmark::State& state) {
  const std::filesystem::path program = setup().fake_git_dir / "git";
  run_paired(
      state, kRowSpawn, [&] { spawn_and_reap(program); }, [&] { posix_spawn_and_reap(program); });
}

// ---------------------------------------------------------------------------

// 1 GiB of anonymous memory, made resident in small pages: the worst case
// for a process start that copies the parent's page tables.
class ResidentBlock {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 30;

  ResidentBlock() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap of 1 GiB failed");
    ::madvise(p, kSize, MADV_NOHUGEPAGE);
    std::memset(p, 1, kSize);
    data_ = p;
  }
  ~ResidentBlock() { ::munmap(data_, kSize); }
  ResidentBlock(const ResidentBlock&) = delete;
  ResidentBlock& operator=(const ResidentBlock&) = delete;

 private:
  void* data_ = nullptr;
};

// Building and tearing down the 1 GiB takes far longer than a run, so the
// two states alternate in blocks rather than run by run.
void runner_resident(benchmark::State& state) {
  const ScopedEnv path("PATH", path_with_first(setup().fake_git_dir));
  const int blocks = 4;
  const int runs_per_block = setup().quick ? 20 : 60;
  std::vector<double> with_memory;
  std::vector<double> without_memory;
  const auto sample = [&](std::vector<double>& sink) {
    for (int i = 0; i < runs_per_block; ++i) {
      const Clock::time_point start = Clock::now();
      expect_runner_ok({});
      sink.push_back(seconds_between(start, Clock::now()));
    }
  };
  // Which state comes first alternates from one repetition to the next.
  static int repetition = 0;
  const bool with_first = repetition++ % 2 == 0;
  try {
    for (auto _ : state) {
      double measured = 0;
      for (int b = 0; b < blocks; ++b) {
        if ((b % 2 == 0) == with_first) {
          const ResidentBlock block;
          const std::size_t before = with_memory.size();
          sample(with_memory);
          for (std::size_t i = before; i < with_memory.size(); ++i) measured += with_memory[i];
        } else {
          sample(without_memory);
        }
      }
      state.SetIterationTime(measured);
    }
  } catch (const std::exception& e) {
    fail(state, kRowResident, e.what());
    return;
  }
  record_medians(state, kRowResident, median(with_memory), median(without_memory));
}

// ---------------------------------------------------------------------------

// A git that hangs: the ext transport starts a helper (through
// "git remote-ext" and sh) that sleeps with git's standard error as its own,
// so the pipe stays open after git itself has gone. The helper writes its
// pid first, so that a run whose runner left it alive can end it by id.
void timeout_overshoot(benchmark::State& state) {
  const std::filesystem::path pid_file = setup().scratch / "hang-helper.pid";
  const std::string command = "ext::sh -c echo% $$>" + pid_file.native() + ";exec% sleep% 60";
  const std::vector<std::string> args = {"-c", "protocol.ext.allow=always", "ls-remote", command};
  constexpr auto kLimit = 200ms;
  const int wanted = setup().quick ? 10 : 100;
  // A runner that waits seconds past the limit would make 100 runs take
  // minutes; past this budget the distribution has enough samples to show it.
  const auto budget = setup().quick ? 20s : 60s;

  // Normally the runner has ended the helper with git's process group, and
  // its id may already belong to another process: it is signalled only while
  // it is still our "sleep 60".
  const auto end_helper = [&] {
    long pid = 0;
    if (std::ifstream in(pid_file); !(in >> pid) || pid <= 1) return;
    std::error_code ignored;
    std::filesystem::remove(pid_file, ignored);
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string line((std::istreambuf_iterator<char>(cmdline)),
                           std::istreambuf_iterator<char>());
    using namespace std::string_literals;
    if (line == "sleep\0"s + "60\0"s) ::kill(static_cast<pid_t>(pid), SIGKILL);
  };

  std::vector<double> overshoot_ms;
  try {
    for (auto _ : state) {
      const Clock::time_point first = Clock::now();
      double total = 0;
      while (static_cast<int>(overshoot_ms.size()) < wanted &&
             (overshoot_ms.size() < 10 || Clock::now() - first < budget)) {
        const Clock::time_point start = Clock::now();
        const sync::GitResult result = sync::run_git_with_timeout(args, kLimit);
        const double elapsed = seconds_between(start, Clock::now());
        end_helper();
        if (result || !std::holds_alternative<sync::Timeout>(result.error())) {
          throw std::runtime_error(
              "expected Timeout, got " +
              (result ? std::string("success") : sync::debug_text(result.error())));
        }
        total += elapsed;
        overshoot_ms.push_back(elapsed * 1e3 - 200.0);
      }
      state.SetIterationTime(total / static_cast<double>(overshoot_ms.size()));
    }
  } catch (const std::exception& e) {
    end_helper();
    fail(state, kRowOvershoot, e.what());
    return;
  }
  RowData& r = row(kRowOvershoot);
  r.measured = overshoot_ms;
  state.counters["p50_ms"] = percentile(overshoot_ms, 50);
  state.counters["p99_ms"] = percentile(overshoot_ms, 99);
  state.counters["samples"] = static_cast<double>(overshoot_ms.size());
}

// ---------------------------------------------------------------------------

// Calls per second of `call` on `threads` threads at once, each making
// `calls` calls after a common start.
double throughput(int threads, int calls, const std::function<void()>& call) {
  std::barrier start(threads + 1);
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failure_mutex;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      try {
        for (int i = 0; i < calls; ++i) call();
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failure_mutex);
        failure = std::current_exception();
      }
    });
  }
  start.arrive_and_wait();
  const Clock::time_point begin = Clock::now();
  for (std::thread& thread : pool) thread.join();
  const double elapsed = seconds_between(begin, Clock::now());
  if (failure) std::rethrow_exception(failure);
  return threads * calls / elapsed;
}

constexpr int kThreads = 16;

// The runner and the plain start, each on 16 threads and on one, in the
// same iteration (in rotating order), so that both speedups come from the
// same moments of a shared machine.
void threads_scaling(benchmark::State& state) {
  const std::filesystem::path git = setup().real_git;
  const std::function<void()> runner = [] { expect_runner_ok({"--version"}); };
  const std::function<void()> plain = [&] { expect_plain_ok(git, {"--version"}); };
  const int calls = setup().quick ? 4 : 12;
  struct Arm {
    const std::function<void()>* call;
    int threads;
    std::vector<double> samples;
  };
  Arm arms[4] = {
      {&runner, kThreads, {}}, {&runner, 1, {}}, {&plain, kThreads, {}}, {&plain, 1, {}}};
  try {
    std::size_t iteration = 0;
    for (auto _ : state) {
      for (std::size_t k = 0; k < 4; ++k) {
        Arm& arm = arms[(iteration + k) % 4];
        // One thread makes as many calls as four of the sixteen, so that
        // both take a comparable time.
        const int n = arm.threads == 1 ? calls * 4 : calls;
        arm.samples.push_back(throughput(arm.threads, n, *arm.call));
      }
      ++iteration;
      state.SetIterationTime(kThreads * calls / arms[0].samples.back());
    }
  } catch (const std::exception& e) {
    fail(state, kRowThreads, e.what());
    return;
  }
  const double values[4] = {median(arms[0].samples), median(arms[1].samples),
                            median(arms[2].samples), median(arms[3].samples)};
  row(kRowThreads).measured.push_back(values[0]);
  row(kRowThreads).baseline.push_back(values[1]);
  row(kRowThreadsPlain).measured.push_back(values[2]);
  row(kRowThreadsPlain).baseline.push_back(values[3]);
  state.counters["runner_speedup"] = values[0] / values[1];
  state.counters["posix_spawn_speedup"] = values[2] / values[3];
}

}  // namespace

void register_runner_benchmarks() {
  const bool quick = setup().quick;
  benchmark::RegisterBenchmark("runner/version_vs_posix_spawn", runner_version)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 20 : 200)
      ->Repetitions(quick ? 2 : 9);
  benchmark::RegisterBenchmark("platform/spawn_and_reap_vs_posix_spawn", spawn_vs_posix_spawn)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 20 : 400)
      ->Repetitions(quick ? 2 : 9);
  benchmark::RegisterBenchmark("runner/exit_at_once_with_1GiB_resident", runner_resident)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(quick ? 2 : 8);
  benchmark::RegisterBenchmark("runner/timeout_overshoot_200ms", timeout_overshoot)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(1);
  benchmark::RegisterBenchmark("runner/16_threads_vs_1_and_posix_spawn", threads_scaling)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(quick ? 2 : 8)
      ->Repetitions(quick ? 1 : 3);
}

}  // namespace zem::bench
