// The one line on a terminal that shows which step of a pull runs and for
// how long, redrawn about every second and erased when the step ends.
#ifndef ZEM_SYNC_CLI_PROGRESS_LINE_H_
#define ZEM_SYNC_CLI_PROGRESS_LINE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

namespace zem::cli {

class ProgressLine {
 public:
  // Draws on `terminal`, which nothing else writes to while a line is shown.
  explicit ProgressLine(std::ostream& terminal);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Replaces the line with "zem-sync: <what>... 0 s", counted from now.
  void show(std::string what);
  // Erases the line; nothing is drawn until the next show().
  void clear();

 private:
  void run(const std::stop_token& stop);
  void draw_locked();
  void erase_locked();

  std::ostream& terminal_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  bool shown_ = false;
  std::size_t drawn_width_ = 0;
  unsigned generation_ = 0;
  // Last, so that it ends before the members it reads go.
  std::jthread thread_;
};

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_PROGRESS_LINE_H_
