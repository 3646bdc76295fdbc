// What the benchmarks share: the plain process start that serves as the
// runner's baseline, paired sampling, the results behind the table, and the
// programs and directories that the benchmarks run.
//
// Machines here are shared and noisy, so every figure that the table shows
// is a ratio of two things measured side by side: each iteration runs the
// measured thing and its baseline one after the other (alternating which
// goes first), each repetition reduces its samples to two medians, and the
// table takes the median over the repetitions of each (median of medians).
#ifndef ZEM_BENCH_BENCH_SUPPORT_H_
#define ZEM_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem::bench {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point start, Clock::time_point end);

// ---------------------------------------------------------------------------
// Programs and places

struct Setup {
  // The git on PATH when the benchmarks started.
  std::filesystem::path real_git;
  // A directory holding only "git": the stand-in that exits at once, or
  // writes a given amount to both streams (fake_git_posix.cpp).
  std::filesystem::path fake_git_dir;
  // The scenario executable; empty when this build has none.
  std::filesystem::path scenario_exe;
  // The shell script that runs the scenario's git commands.
  std::filesystem::path scenario_script;
  // This executable, for the helper processes of the memory benchmark.
  std::filesystem::path self_exe;
  // A scratch directory removed at exit.
  std::filesystem::path scratch;
  // Fewer samples, for a quick look at the code rather than at the figures.
  bool quick = false;
};

Setup& setup();

// Sets an environment variable for the lifetime of the object and puts the
// old value (or its absence) back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// PATH with `dir` in front, so that its "git" is the one found.
std::string path_with_first(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// The plain baseline

struct PlainResult {
  int exit_status = -1;  // 128 + signal for a child ended by a signal
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// posix_spawn with standard input from /dev/null and two pipes, both drained
// together with poll, then waitpid: what any program that runs git does at
// the least. No PATH search, no thread, no time limit. Throws
// std::runtime_error when the program cannot be started.
PlainResult plain_run(const std::filesystem::path& program, const std::vector<std::string>& args);

// The runner's stand-in for "exits at once" and the stand-in writer's
// argument (fake_git_posix.cpp).
inline constexpr std::string_view kFakeGitWriteArg = "zem-bench-write";

// ---------------------------------------------------------------------------
// Statistics

double median(std::vector<double> values);
// Nearest-rank percentile, `p` in (0, 100].
double percentile(std::vector<double> values, double p);

// ---------------------------------------------------------------------------
// Results behind the table

struct RowData {
  // One value per repetition (a median of that repetition's samples), or
  // single samples, as the benchmark chooses.
  std::vector<double> measured;
  std::vector<double> baseline;
  // Further named figures, for rows whose table entry needs them.
  std::map<std::string, std::vector<double>> extra;
  std::string error;
};

RowData& row(std::string_view id);
const RowData* find_row(std::string_view id);
bool any_row_failed();

// Runs `measured` and `baseline` once each per iteration, alternating which
// goes first, with `prepare` (untimed) before each of them. Of each
// iteration after the first, only the run that follows a run of its own kind
// is kept (see the .cpp), so an iteration count of 2n gives n samples of
// each. The iteration time that Google Benchmark sees is the measured one;
// the repetition's two medians go to row `id` and show as counters. A thrown
// exception stops the benchmark with its message.
void run_paired(benchmark::State& state, std::string_view id, const std::function<void()>& measured,
                const std::function<void()>& baseline,
                const std::function<void()>& prepare = nullptr);

// Stops the benchmark with `message` and keeps it for the table.
// Stores a repetition's two medians (seconds) in row `id` and shows them as
// counters.
void record_medians(benchmark::State& state, std::string_view id, double measured, double baseline);

void fail(benchmark::State& state, std::string_view id, const std::string& message);

}  // namespace zem::bench

#endif  // ZEM_BENCH_BENCH_SUPPORT_H_
