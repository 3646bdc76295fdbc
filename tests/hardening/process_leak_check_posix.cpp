/*
 * Registers a listener that scans /proc when a test ends, fails the test for what is still
 * running, kills that and then reaps ended children. A static initializer puts the marker into the
 * environment before main, so children started later inherit it. Each scan takes one list of all
 * processes and keeps a process if its parent chain leads here or its environment holds the
 * marker. Processes come and go during a scan, so whatever can no longer be read counts as gone.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hardening/process_leak_check.h"

namespace zem::testing {
namespace {

std::string make_marker() {
  std::random_device device;
  const auto now =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // The process id alone could be reused by a later run; the random number and the clock reading
  // keep the markers of two runs apart.
  return std::to_string(::getpid()) + "-" + std::to_string(device()) + "-" + std::to_string(now);
}

// A process can end while its /proc files are read; the stream buffer then
// throws (ESRCH), which only means the process is gone.
std::string read_proc_file(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // Callers need no error path: empty text has no ")" for list_processes() and no entry for
    // carries_marker().
    return {};
  }
}

struct ProcEntry {
  int pid = 0;
  int parent = 0;
  bool running = false;
};

std::vector<ProcEntry> list_processes() {
  std::vector<ProcEntry> entries;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Process directories have purely numeric names; this skips entries such as "self", which
    // would list this process twice.
    if (name.empty() || !std::all_of(name.begin(), name.end(), digit)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const std::string stat = read_proc_file("/proc/" + name + "/stat");
    // The last ")" ends the name, whatever the name holds. In "42 (a) b) S 7" it is at index 8, so
    // the state is at 10 and the parent id starts at 12.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size()) continue;  // ended meanwhile
    ProcEntry process;
    process.pid = std::stoi(name);
    const char state = stat[paren + 2];
    process.running = state != 'Z' && state != 'X' && state != 'x';
    process.parent = std::atoi(stat.c_str() + paren + 4);
    // Zombies are listed too, with running false, so that a parent chain can still pass through
    // them.
    entries.push_back(process);
  }
  ::closedir(dir);
  return entries;
}

std::string command_line_of(int pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool carries_marker(int pid) {
  const std::string environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  // The NUL on either side makes the match cover a whole entry: a marker ending in "-12" does not
  // match one ending in "-123", nor does a variable whose name merely ends in this one.
  const std::string entry =
      std::string(kProcessMarkerVariable) + "=" + process_marker() + std::string(1, '\0');
  return environment.rfind(entry, 0) == 0 ||
         environment.find(std::string(1, '\0') + entry) != std::string::npos;
}

// Fails the test that just ended when it left a process behind, and ends
// what it left so that the next test is not blamed for it.
class ProcessLeakListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& /*info*/) override {
    // A test that left nothing costs a single scan; the five seconds are spent only while
    // something is still running.
    const std::vector<FoundProcess> left = processes_left_behind_after(std::chrono::seconds(5));
    EXPECT_TRUE(left.empty()) << "the test left processes running: " << describe(left);
    for (const FoundProcess& process : left) ::kill(process.pid, SIGKILL);
    const std::vector<int> unreaped = reap_ended_children();
    EXPECT_TRUE(unreaped.empty()) << "the test left " << unreaped.size()
                                  << " ended child process(es) unreaped";
  }
};

// Runs before main, while the process has no other thread.
const bool kListenerInstalled = [] {
  ::setenv(std::string(kProcessMarkerVariable).c_str(), process_marker().c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessLeakListener);
  return true;
}();

}  // namespace

const std::string& process_marker() {
  // Made on the first call, which comes from the static initializer above, and unchanged
  // afterwards: children carry this very value.
  static const std::string marker = make_marker();
  return marker;
}

std::vector<FoundProcess> processes_left_behind() {
  std::vector<FoundProcess> found;
  const int self = ::getpid();
  const std::vector<ProcEntry> processes = list_processes();
  std::map<int, int> parents;
  for (const ProcEntry& process : processes) parents[process.pid] = process.parent;
  for (const ProcEntry& process : processes) {
    if (process.pid == self || !process.running) continue;
    bool descends = false;
    // Bounded: a parent chain read while processes come and go can loop.
    int pid = process.parent;
    // With this process as 100, its child 110 and grandchild 120, the walk for 120 goes 110, 100
    // and stops. An orphan adopted by process 1 ends the walk there and is left to the marker.
    for (std::size_t steps = 0; pid > 1 && steps < processes.size(); ++steps) {
      if (pid == self) {
        descends = true;
        break;
      }
      const auto parent = parents.find(pid);
      if (parent == parents.end()) break;
      pid = parent->second;
    }
    if (descends || carries_marker(process.pid)) {
      found.push_back({process.pid, command_line_of(process.pid)});
    }
  }
  return found;
}

std::vector<FoundProcess> processes_with_command_line(std::string_view text) {
  std::vector<FoundProcess> found;
  const int self = ::getpid();
  for (const ProcEntry& process : list_processes()) {
    if (process.pid == self || !process.running) continue;
    std::string command_line = command_line_of(process.pid);
    if (command_line.find(text) != std::string::npos) {
      found.push_back({process.pid, std::move(command_line)});
    }
  }
  return found;
}

std::vector<FoundProcess> processes_left_behind_after(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::vector<FoundProcess> left = processes_left_behind();
    // The scan comes before the clock check, so even a grace of zero gives one full look.
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<int> reap_ended_children() {
  std::vector<int> reaped;
  int status = 0;
  // Takes the status of any child, so nobody else may still be waiting for one. waitpid gives 0
  // when the remaining children still run and -1 when there are none; both end the loop without
  // blocking.
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) reaped.push_back(pid);
  return reaped;
}

std::string describe(const std::vector<FoundProcess>& processes) {
  std::string text;
  for (const FoundProcess& process : processes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(process.pid) + " (" + process.command_line + ")";
  }
  return text;
}

}  // namespace zem::testing
