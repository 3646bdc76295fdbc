// Runs every benchmark and prints one table: each measure, its baseline from
// the same run, the ratio, the goal and whether it was met. Google
// Benchmark's own report goes to a log file (--zem-log) or standard error.
//
// Own options (the --benchmark_* options of Google Benchmark work as well):
//   --zem-log=FILE       Google Benchmark's report
//   --zem-table=FILE     a copy of the table
//   --zem-scenario=EXE   the scenario executable (default: the one built here)
//   --zem-quick          few samples: checks that everything runs, no figures
#include <stdlib.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_benchmarks.h"
#include "bench_support.h"
#include "common/platform/platform.h"

namespace zem::bench {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Formatting

std::string fixed(double value, int decimals) {
  // NaN stands for a figure that does not exist, and the table shows it as "n/a" rather than as
  // printf's "nan".
  if (std::isnan(value)) return "n/a";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// Three significant digits, in milliseconds.
std::string ms(double seconds) {
  const double value = seconds * 1e3;
  if (std::isnan(value)) return "n/a";
  // The decimals shrink as the value grows: 123.4 gives "123 ms", 12.34 gives "12.3 ms", 1.234
  // gives "1.23 ms". Below 1 ms the count stays at three decimals, so 0.0123 shows as "0.012 ms".
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
  return fixed(value, decimals) + " ms";
}

// Callers pass a comparison with <= or >=, which is false for NaN, so a ratio that could not be
// computed counts as missed.
std::string met(bool ok) { return ok ? "met" : "**missed**"; }

// The cells of one line of the table, already formatted. The row functions initialise them by
// position, so the order of the members must stay that of the columns in render_table().
struct TableRow {
  std::string measure, measured, baseline, ratio, goal, result;
};

// The median of medians of a row's two sides, or nullopt with the reason in
// `result` when the row did not run.
struct Pair {
  double measured = std::nan("");
  double baseline = std::nan("");
  // Below 1 means cheaper than the baseline where the two sides are times. For the thread rows
  // they are call rates, and a higher ratio is better.
  double ratio() const { return measured / baseline; }
};

std::optional<Pair> pair_of(std::string_view id, TableRow& out) {
  const RowData* data = find_row(id);
  // A row without samples and without an error belongs to a benchmark that never ran, for example
  // one left out by --benchmark_filter.
  if (data == nullptr || (data->measured.empty() && data->error.empty())) {
    out.result = "not run";
    return std::nullopt;
  }
  // An error wins even when earlier repetitions left samples, so a partly failed benchmark shows
  // no figures.
  if (!data->error.empty()) {
    // Only the first line of the message is kept, because a line break would end the Markdown row.
    // Without a line feed, find() gives npos and substr() takes the whole text.
    out.result = "error: " + data->error.substr(0, data->error.find('\n'));
    return std::nullopt;
  }
  return Pair{median(data->measured), median(data->baseline)};
}

// Builds a row whose two sides are times in seconds. When pair_of() finds no figures, the row
// still appears with its texts, its goal and the reason in `result`.
TableRow ratio_row(std::string_view id, std::string measure, std::string baseline_text,
                   double goal) {
  TableRow out{std::move(measure),          "", std::move(baseline_text), "",
               "ratio ≤ " + fixed(goal, 2), ""};
  if (const auto p = pair_of(id, out)) {
    out.measured = ms(p->measured);
    out.baseline += ": " + ms(p->baseline);
    out.ratio = fixed(p->ratio(), 3);
    // The unrounded ratio is judged: 1.1004 against a goal of 1.10 shows as "1.100" and is still
    // missed.
    out.result = met(p->ratio() <= goal);
  }
  return out;
}

// The locks' share of a pull, in microseconds against milliseconds.
TableRow locks_row() {
  TableRow out{
      "the locks a pull takes: `FileLock` acquire + release of zem-pull.lck and of "
      "settings.json.lock, once each",
      "",
      "`pull_branch` of a work tree one commit behind",
      "",
      "≤ 2 % of the pull",
      ""};
  if (const auto p = pair_of(kRowLocks, out)) {
    // Both sides are stored in seconds. With 30 µs of locks against a pull of 20 ms the ratio is
    // 0.0015, shown as "0.150 %" and within the limit of 0.02.
    out.measured = fixed(p->measured * 1e6, 1) + " µs";
    out.baseline += ": " + ms(p->baseline);
    out.ratio = fixed(p->ratio() * 100, 3) + " %";
    out.result = met(p->ratio() <= 0.02);
  }
  return out;
}

// The recovery's share of a pull with nothing to heal, the same way.
TableRow recovery_row() {
  TableRow out{
      "the recovery's checks and state file on a pull with nothing to heal: "
      "`zem-sync-state.json` read, the holder, three steps and the outcome written, git's "
      "leftovers looked for before each step",
      "",
      "`pull_branch` of a work tree one commit behind",
      "",
      "≤ 1 % of the pull",
      ""};
  if (const auto p = pair_of(kRowRecovery, out)) {
    out.measured = fixed(p->measured * 1e6, 1) + " µs";
    out.baseline += ": " + ms(p->baseline);
    out.ratio = fixed(p->ratio() * 100, 3) + " %";
    // The limit is compared as a fraction, so 0.01 here is the 1 % of the goal text; the two must
    // change together.
    out.result = met(p->ratio() <= 0.01);
  }
  return out;
}

// Unlike the ratio rows, this one takes its samples as milliseconds and prints them without
// conversion. It reports percentiles of single runs, since a median would hide the rare late one.
TableRow overshoot_row() {
  TableRow out{
      "overshoot of `Timeout` past a 200 ms limit, git hanging with a helper "
      "holding its pipes",
      "",
      "the limit: 200 ms",
      "",
      "p99 ≤ 20 ms",
      ""};
  const RowData* data = find_row(kRowOvershoot);
  // pair_of() serves only as the check for "not run" and errors here; its medians are not used.
  if (pair_of(kRowOvershoot, out) && data != nullptr) {
    const double p50 = percentile(data->measured, 50);
    // By nearest rank, p99 of fewer than 100 runs is simply the slowest run; with 100 runs it is
    // the second slowest.
    const double p99 = percentile(data->measured, 99);
    out.measured = "p50 " + fixed(p50, 1) + " ms, p99 " + fixed(p99, 1) + " ms (" +
                   std::to_string(data->measured.size()) + " runs)";
    // The whole wait over the limit: a p99 overshoot of 5 ms gives 205 / 200 = 1.025.
    out.ratio = fixed((200.0 + p99) / 200.0, 3) + " (p99)";
    out.result = met(p99 <= 20.0);
  }
  return out;
}

TableRow threads_row() {
  TableRow out{"16 threads each running the runner (\"--version\") at once: calls/s",
               "",
               "one thread",
               "",
               "",
               ""};
  // Only receives the reason when the plain reference has no figures; it never becomes a line of
  // the table.
  TableRow plain;
  const auto runner = pair_of(kRowThreads, out);
  const auto reference = pair_of(kRowThreadsPlain, plain);
  // Without a reference this is NaN, and the goal text then shows "n/a".
  const double reference_speedup = reference ? reference->ratio() : std::nan("");
  // Scaling stops where the machine's cores do; what our code must not do is
  // scale worse than process starts alone.
  out.goal =
      "scales as plain posix_spawn does (" + fixed(reference_speedup, 2) + "×): ≥ 0.9 × that";
  if (runner) {
    out.measured = fixed(runner->measured, 0) + "/s";
    out.baseline += ": " + fixed(runner->baseline, 0) + "/s";
    out.ratio = fixed(runner->ratio(), 2) + "×";
    // If plain process starts reach 8 times the rate of one thread, the runner has to reach 7.2
    // times its own. Without a reference there is nothing to judge against, so the reference's own
    // reason becomes the result.
    out.result = reference ? met(runner->ratio() >= 0.9 * reference_speedup) : plain.result;
  }
  return out;
}

// Least-squares slope of log(time) over log(size).
double exponent(const std::vector<double>& sizes, const std::vector<double>& times) {
  // Time growing as size to the power k is a straight line of slope k in logarithms. All times
  // must be positive, and at least two sizes must differ, or the divisor below is zero.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const auto n = static_cast<double>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double x = std::log(sizes[i]);
    const double y = std::log(times[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  // A time that grows tenfold with a tenfold size gives 1 (linear), one that grows a hundredfold
  // gives 2 (quadratic).
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// In ascending order. growth_row() picks its steps by position from the end and names them in
// fixed texts ("1→10 MiB", "10→50 MiB"), so a change here needs those texts changed as well.
constexpr double kSettingsSizes[] = {10 * 1024, 100 * 1024, 1024 * 1024, 10 * 1024 * 1024,
                                     50 * 1024 * 1024};
constexpr std::size_t kSettingsSizeCount = std::size(kSettingsSizes);

std::string settings_id(double bytes) {
  // The cast drops the decimals that to_string() would print for a double: 10 KiB gives
  // "settings-size-10240". The benchmark that fills the row has to use exactly this id.
  return std::string(kRowSettingsSizePrefix) + std::to_string(static_cast<long long>(bytes));
}

// Growth from size i to size i + 1 alone.
double local_exponent(const std::vector<double>& times, std::size_t i) {
  // From 10 to 50 MiB the size grows fivefold: a time that grows fivefold gives 1.00, a sixfold
  // one about 1.11, which is over the goal of 1.10. `times` must be in the order of
  // kSettingsSizes, and i + 1 must be a valid index.
  return std::log(times[i + 1] / times[i]) / std::log(kSettingsSizes[i + 1] / kSettingsSizes[i]);
}

// The exponent over all sizes and the one between the two largest, once
// from the medians and once per repetition (repetition r of every size),
// so that one noisy repetition shows as spread rather than as a verdict.
TableRow growth_row() {
  TableRow out{"the same at 10 KiB, 100 KiB, 1 MiB, 10 MiB, 50 MiB",
               "",
               "—",
               "",
               "linear: exponent ≤ 1.10 (median over the repetitions, all sizes and 10→50 MiB)",
               ""};
  const std::vector<double> sizes(std::begin(kSettingsSizes), std::end(kSettingsSizes));
  std::vector<double> times, base_times;
  std::vector<const RowData*> data;
  std::string listed;
  for (const double size : kSettingsSizes) {
    // Takes the reason from pair_of() when this size has no figures.
    TableRow scratch;
    const auto p = pair_of(settings_id(size), scratch);
    const RowData* d = find_row(settings_id(size));
    // One size without figures drops the whole row, since a slope over the remaining sizes would
    // not be the one that the goal speaks of.
    if (!p || d == nullptr) {
      out.result = scratch.result;
      return out;
    }
    times.push_back(p->measured);
    base_times.push_back(p->baseline);
    data.push_back(d);
    listed += (listed.empty() ? "" : " / ") + ms(p->measured);
  }
  std::size_t repetitions = data.front()->measured.size();
  // Index r is used on every size's samples below, so the size with the fewest repetitions sets
  // the limit.
  for (const RowData* d : data) repetitions = std::min(repetitions, d->measured.size());
  std::vector<double> all_by_rep, top_by_rep;
  for (std::size_t r = 0; r < repetitions; ++r) {
    std::vector<double> rep_times;
    for (const RowData* d : data) rep_times.push_back(d->measured[r]);
    all_by_rep.push_back(exponent(sizes, rep_times));
    // Index count - 2 is the last step, 10 to 50 MiB.
    top_by_rep.push_back(local_exponent(rep_times, kSettingsSizeCount - 2));
  }
  const auto spread = [](const std::vector<double>& v) {
    // Dereferences both ends, so `v` must not be empty; the return on zero repetitions comes
    // before the first call.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fixed(median(v), 2) + " (" + fixed(*lo, 2) + "–" + fixed(*hi, 2) + ")";
  };
  out.measured = listed;
  out.baseline = "(nlohmann alone: exponent " + fixed(exponent(sizes, base_times), 2) +
                 ", 10→50 MiB: " + fixed(local_exponent(base_times, kSettingsSizeCount - 2), 2) +
                 ")";
  if (repetitions == 0) {
    out.result = "no repetitions";
    return out;
  }
  // The step from 1 to 10 MiB is shown for information only; the result rests on the other two
  // exponents.
  out.ratio = "exponent " + spread(all_by_rep) + "; 1→10 MiB " +
              fixed(local_exponent(times, kSettingsSizeCount - 3), 2) + "; 10→50 MiB " +
              spread(top_by_rep) + " over " + std::to_string(repetitions) + " repetitions";
  // Both must hold, because a bend at the largest size alone would hardly move the slope over all
  // five.
  out.result = met(median(all_by_rep) <= 1.10 && median(top_by_rep) <= 1.10);
  return out;
}

TableRow peak_row() {
  TableRow out{"peak memory of the runner, git writing 64 MiB to stdout and 64 MiB to stderr",
               "",
               "the output: 128 MiB",
               "",
               "peak ≤ 1.5 × output",
               ""};
  if (const auto p = pair_of(kRowPeak, out)) {
    // The row's figures are already in MiB. With a baseline of 128 MiB, the goal of 1.5 allows a
    // peak of 192 MiB above the footprint.
    out.measured = fixed(p->measured, 1) + " MiB above the process's own";
    out.ratio = fixed(p->ratio(), 3);
    out.result = met(p->ratio() <= 1.5);
  }
  return out;
}

std::string escape_cell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // A bare '|' would start a new Markdown cell. Error messages reach the table too, so every
    // cell goes through here.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Lists every measure whether or not its benchmark ran. The order matters to the reader: some
// texts begin with "the same" and refer to the row above them.
std::string render_table() {
  std::vector<TableRow> rows;
  rows.push_back(ratio_row(kRowVersion, "`run_git_with_timeout` of \"--version\"",
                           "posix_spawn + two pipes + waitpid of the same git", 1.10));
  rows.push_back(ratio_row(kRowSpawn,
                           "`Process::spawn` + `reap` of a program that exits at once (own "
                           "session, pipes)",
                           "posix_spawn with the same session, signal and descriptor settings + "
                           "waitpid",
                           1.00));
  rows.push_back(ratio_row(kRowResident,
                           "`run_git_with_timeout` of a program that exits at once, 1 GiB "
                           "resident in the caller",
                           "the same without the 1 GiB", 1.05));
  rows.push_back(ratio_row(kRowPull, "`pull_branch` of a work tree one commit behind",
                           "the same three git commands run by `sh`", 1.05));
  rows.push_back(ratio_row(kRowPullSummary,
                           "`pull_branch` of a work tree one commit behind, with "
                           "`PullObserver::finished` (two read-only queries after the rebase)",
                           "the same pull without `finished` (no git beyond its three steps)",
                           1.35));
  rows.push_back(locks_row());
  rows.push_back(recovery_row());
  rows.push_back(ratio_row(kRowRecordUpdate,
                           "`update_sync_settings` of the record (load, change, save under the "
                           "settings lock), the settings.json a pull leaves",
                           "`load_sync_settings` + `save_sync_settings`, as the pull did before",
                           1.02));
  rows.push_back(ratio_row(kRowScenario, "the scenario executable, as a whole process",
                           "a shell script running the same git commands", 1.10));
  rows.push_back(overshoot_row());
  rows.push_back(threads_row());
  // Has no benchmark of its own: it reads the 1 MiB point of the growth series.
  rows.push_back(ratio_row(settings_id(1024 * 1024),
                           "`load_sync_settings` + `save_sync_settings`, settings.json of 1 MiB "
                           "with 5,000 other members",
                           "parsing and rendering it with nlohmann alone", 1.2));
  rows.push_back(growth_row());
  rows.push_back(ratio_row(kRowSettingsColliding,
                           "the same, 100,000 members whose names share one `std::hash`",
                           "the same with ordinary names of the same length", 1.5));
  rows.push_back(peak_row());

  std::ostringstream out;
  out << "| Measure | Measured | Baseline (same run) | Ratio | Goal | Result |\n";
  out << "|---|---|---|---|---|---|\n";
  for (const TableRow& r : rows) {
    out << "| " << escape_cell(r.measure) << " | " << escape_cell(r.measured) << " | "
        << escape_cell(r.baseline) << " | " << escape_cell(r.ratio) << " | " << escape_cell(r.goal)
        << " | " << escape_cell(r.result) << " |\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------
// The machine

std::string first_value(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind() with position 0 tests only the start of the line, so a key further inside does not
    // match.
    if (line.rfind(key, 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // "model name : X" gives "X". For a blank value the search yields npos and erase() empties the
    // string.
    value.erase(0, value.find_first_not_of(" \t"));
    return value;
  }
  return "unknown";
}

std::string machine_description() {
  std::ostringstream out;
  utsname name{};
  ::uname(&name);
  // Needs the path that prepare() stored. The trailing line break goes, so that the description
  // stays on one line.
  std::string git = plain_run(setup().real_git, {"--version"}).stdout_bytes;
  while (!git.empty() && (git.back() == '\n' || git.back() == '\r')) git.pop_back();
  const std::time_t now = std::time(nullptr);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  // /proc/meminfo counts in KiB and atof() stops at the unit: "16777216 kB" divided by 2^20 is
  // 16.0 GiB. An "unknown" reads as 0.
  const double memory_gib = std::atof(first_value("/proc/meminfo", "MemTotal").c_str()) / (1 << 20);
  out << "Machine: " << first_value("/proc/cpuinfo", "model name") << ", "
      << std::thread::hardware_concurrency() << " cores, " << fixed(memory_gib, 1) << " GiB; "
      << name.sysname << ' ' << name.release << "; " << git << "; " << date;
  return out.str();
}

// ---------------------------------------------------------------------------

class ProgressReporter : public benchmark::ConsoleReporter {
 public:
  // Tabular without the colour option, so that no escape codes end up in the log file.
  ProgressReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Repetitions count from 0, so of seven only the one with index 6 gets past this and each
      // benchmark is announced once.
      if (run.run_type == Run::RT_Aggregate || run.repetition_index + 1 < run.repetitions) continue;
      std::cerr << "  done: " << run.benchmark_name() << (run.error_occurred ? " (error)" : "")
                << '\n';
    }
  }
};

// Fills the shared Setup that the benchmarks read, so it has to run before any of them does. A
// failure throws and ends the program through main().
void prepare(const char* scenario_override) {
  Setup& s = setup();
  const auto git = platform::find_program_on_path("git");
  if (!git) throw std::runtime_error("git is not on PATH");
  s.real_git = *git;

  std::string pattern = (fs::temp_directory_path() / "zem-bench-XXXXXX").native();
  // mkdtemp() replaces the X's in place, which is why the pattern is a modifiable string and is
  // read again afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  s.scratch = pattern;
  s.fake_git_dir = s.scratch / "fake-git";
  fs::create_directory(s.fake_git_dir);
  fs::create_symlink(ZEM_BENCH_FAKE_GIT, s.fake_git_dir / "git");

#ifdef ZEM_BENCH_SCENARIO_EXE
  s.scenario_exe = ZEM_BENCH_SCENARIO_EXE;
#endif
  // The command line wins over the built-in path. With neither, the path stays empty and the
  // scenario benchmark reports that it has no executable.
  if (scenario_override != nullptr) s.scenario_exe = scenario_override;
  s.scenario_script = fs::path(ZEM_BENCH_SOURCE_DIR) / "scenario_baseline.sh";
  s.self_exe = fs::read_symlink("/proc/self/exe");
}

int run(int argc, char** argv) {
  const char* log_path = nullptr;
  const char* table_path = nullptr;
  const char* scenario = nullptr;
  // Keeps argv[0] as well, since Google Benchmark expects the program name in front of its
  // options.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--zem-log=", 0) == 0) {
      // Skips the 10 characters of "--zem-log="; 12 and 15 below are the lengths of the other two
      // prefixes. The pointers stay valid because argv lives as long as the program.
      log_path = argv[i] + 10;
    } else if (arg.rfind("--zem-table=", 0) == 0) {
      table_path = argv[i] + 12;
    } else if (arg.rfind("--zem-scenario=", 0) == 0) {
      scenario = argv[i] + 15;
    } else if (arg == "--zem-quick") {
      // Has to be set before the register functions run, because they choose iteration and
      // repetition counts from it.
      setup().quick = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Initialize() has removed the options it knows, so what remains is a mistake. Leaving before
  // prepare() means that no scratch directory is left behind.
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;

  prepare(scenario);
  register_runner_benchmarks();
  register_pull_benchmarks();
  register_settings_benchmarks();
  register_memory_benchmarks();

  ProgressReporter reporter;
  // The reporter only holds a pointer to this stream, so it must live until the benchmarks have
  // finished.
  std::ofstream log;
  if (log_path != nullptr) {
    log.open(log_path);
    reporter.SetOutputStream(&log);
    reporter.SetErrorStream(&log);
  } else {
    // Standard output is kept for the table alone.
    reporter.SetOutputStream(&std::cerr);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Built after the run, when the rows are filled, and as one string so that the file gets exactly
  // what is printed.
  const std::string text = machine_description() + "\n\n" + render_table();
  std::cout << text << std::flush;
  if (table_path != nullptr) std::ofstream(table_path) << text;

  std::error_code ignored;
  fs::remove_all(setup().scratch, ignored);
  // Missed goals are figures, not failures; a benchmark that could not run
  // is one.
  return any_row_failed() ? 1 : 0;
}

}  // namespace
}  // namespace zem::bench

int main(int argc, char** argv) {
  // Comes first because the helper reports its own peak memory: registering and running benchmarks
  // in it would distort the figure. The check also guarantees that argv[2] and argv[3] exist.
  if (zem::bench::is_peak_helper_call(argc, argv)) {
    return zem::bench::peak_memory_helper(argv[2], argv[3]);
  }
  try {
    return zem::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zem_bench: " << e.what() << '\n';
    // The same status as for a benchmark that failed; unknown options give 2.
    return 1;
  }
}
