// The benchmarks, registered by main() once the setup is known, and the ids
// of the table rows that they fill.
#ifndef ZEM_BENCH_BENCH_BENCHMARKS_H_
#define ZEM_BENCH_BENCH_BENCHMARKS_H_

#include <string_view>

namespace zem::bench {

inline constexpr std::string_view kRowVersion = "version";
inline constexpr std::string_view kRowSpawn = "spawn";
inline constexpr std::string_view kRowResident = "resident";
inline constexpr std::string_view kRowPull = "pull";
inline constexpr std::string_view kRowLocks = "locks";
inline constexpr std::string_view kRowPullSummary = "pull-summary";
inline constexpr std::string_view kRowRecovery = "recovery";
inline constexpr std::string_view kRowRecordUpdate = "record-update";
inline constexpr std::string_view kRowScenario = "scenario";
inline constexpr std::string_view kRowOvershoot = "overshoot";
inline constexpr std::string_view kRowThreads = "threads";
inline constexpr std::string_view kRowThreadsPlain = "threads-plain";
// One row per size of the growth series, "settings-size-<bytes>".
inline constexpr std::string_view kRowSettingsSizePrefix = "settings-size-";
inline constexpr std::string_view kRowSettingsColliding = "settings-colliding";
inline constexpr std::string_view kRowPeak = "peak";

void register_runner_benchmarks();
void register_pull_benchmarks();
void register_settings_benchmarks();
void register_memory_benchmarks();

// The memory benchmark's helper process: runs the runner once against the
// stand-in git writing `bytes` to each stream and prints its peak resident
// size. Returns the exit status.
int peak_memory_helper(const char* fake_git_dir, const char* bytes);
// True when argv asks for that helper: "--zem-peak-helper DIR BYTES".
bool is_peak_helper_call(int argc, char** argv);

}  // namespace zem::bench

#endif  // ZEM_BENCH_BENCH_BENCHMARKS_H_
