// Peak memory of the runner for a git that writes 64 MiB to each stream.
//
// Measured in helper processes (this executable started again with a flag),
// so that nothing the benchmark process did before counts: each helper runs
// the runner once and reports its own high-water mark of resident memory.
// A helper whose git writes nothing gives the footprint to subtract.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "zem/sync/git_runner.h"

namespace zem::bench {
namespace {

constexpr unsigned long long kStreamBytes = 64ull << 20;
constexpr const char* kHelperFlag = "--zem-peak-helper";

double peak_kib(const std::string& helper_output) {
  std::istringstream in(helper_output);
  std::string key;
  double value = 0;
  if (!(in >> key >> value) || key != "vmhwm_kib") {
    throw std::runtime_error("peak helper said: " + helper_output);
  }
  return value;
}

double run_helper(unsigned long long bytes) {
  const PlainResult result = plain_run(
      setup().self_exe, {kHelperFlag, setup().fake_git_dir.native(), std::to_string(bytes)});
  if (result.exit_status != 0) {
    throw std::runtime_error("peak helper failed: " + result.stdout_bytes + result.stderr_bytes);
  }
  return peak_kib(result.stdout_bytes);
}

void peak_memory(benchmark::State& state) {
  std::vector<double> big;
  std::vector<double> empty;
  const int rounds = setup().quick ? 1 : 5;
  try {
    for (auto _ : state) {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
          big.push_back(run_helper(kStreamBytes));
          empty.push_back(run_helper(0));
        } else {
          empty.push_back(run_helper(0));
          big.push_back(run_helper(kStreamBytes));
        }
      }
      state.SetIterationTime(seconds_between(start, Clock::now()));
    }
  } catch (const std::exception& e) {
    fail(state, kRowPeak, e.what());
    return;
  }
  // In MiB: the runner's own peak above the helper's footprint, against the
  // output it had to hold.
  const double extra = (median(big) - median(empty)) / 1024.0;
  row(kRowPeak).measured.push_back(extra);
  row(kRowPeak).baseline.push_back(2.0 * static_cast<double>(kStreamBytes >> 20));
  state.counters["peak_extra_MiB"] = extra;
  state.counters["footprint_MiB"] = median(empty) / 1024.0;
}

}  // namespace

int peak_memory_helper(const char* fake_git_dir, const char* bytes) {
  const ScopedEnv path("PATH", path_with_first(fake_git_dir));
  const unsigned long long wanted = std::strtoull(bytes, nullptr, 10);
  const sync::GitResult result =
      sync::run_git_with_timeout({std::string(kFakeGitWriteArg), bytes}, std::chrono::minutes(2));
  if (!result) {
    std::printf("runner failed: %s\n", sync::debug_text(result.error()).c_str());
    return 1;
  }
  // The stand-in's last byte is a line feed, which the runner trims.
  if (result.value().size() + (wanted > 0 ? 1 : 0) != wanted) {
    std::printf("runner returned %zu bytes, expected %llu\n", result.value().size(), wanted);
    return 1;
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::printf("vmhwm_kib %s\n", line.substr(6).c_str());
      return 0;
    }
  }
  std::printf("no VmHWM in /proc/self/status\n");
  return 1;
}

bool is_peak_helper_call(int argc, char** argv) {
  return argc == 4 && std::string(argv[1]) == kHelperFlag;
}

void register_memory_benchmarks() {
  benchmark::RegisterBenchmark("runner/peak_memory_64MiB_each_stream", peak_memory)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(1);
}

}  // namespace zem::bench
