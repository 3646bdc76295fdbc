// Finds processes that a test started and left behind. Linked into a test
// executable (the zem_process_leak_check object library), it checks after
// every test that no process the test started is still running and that no
// ended child of ours was left unreaped, and fails the test otherwise.
//
// Every process started by the executable inherits the environment variable
// ZEM_TEST_PROCESS_MARKER with a value unique to this run, so that one is
// found even when it has left the process tree (its parent ended, or it
// started a session of its own). POSIX only (process_leak_check_posix.cpp);
// the checks read /proc, and where there is none they find nothing.
#ifndef ZEM_TESTS_HARDENING_PROCESS_LEAK_CHECK_H_
#define ZEM_TESTS_HARDENING_PROCESS_LEAK_CHECK_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zem::testing {

inline constexpr std::string_view kProcessMarkerVariable = "ZEM_TEST_PROCESS_MARKER";

struct FoundProcess {
  int pid = 0;
  // The command line with its arguments separated by spaces.
  std::string command_line;
};

// The value of ZEM_TEST_PROCESS_MARKER that this executable's children carry.
const std::string& process_marker();

// Running processes (zombies excluded) that descend from this one or carry
// its marker in their environment.
std::vector<FoundProcess> processes_left_behind();

// Running processes whose command line contains `text`.
std::vector<FoundProcess> processes_with_command_line(std::string_view text);

// processes_left_behind(), given `grace` to end first: a process that was
// just killed takes a moment to go.
std::vector<FoundProcess> processes_left_behind_after(std::chrono::milliseconds grace);

// Reaps every ended child of this process and returns their ids.
std::vector<int> reap_ended_children();

// "123 (sleep 60), 456 (git fetch)".
std::string describe(const std::vector<FoundProcess>& processes);

}  // namespace zem::testing

#endif  // ZEM_TESTS_HARDENING_PROCESS_LEAK_CHECK_H_
