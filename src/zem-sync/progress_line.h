// The one line on a terminal that shows which step of a pull runs and for
// how long, redrawn about every second and erased when the step ends. It
// never fills the terminal's last column (where a terminal wraps or leaves
// its cursor pending) and so never spans two lines: it is cut to the width,
// in columns, that the terminal has at each redraw.
#ifndef ZEM_SYNC_CLI_PROGRESS_LINE_H_
#define ZEM_SYNC_CLI_PROGRESS_LINE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zem::cli {

class ProgressLine {
 public:
  // The terminal's width in columns now; nullopt when it does not say.
  using Columns = std::function<std::optional<int>()>;

  // Draws on `terminal`, which nothing else writes to while a line is shown;
  // `columns` (may be empty: no limit) is asked before each drawing.
  explicit ProgressLine(std::ostream& terminal, Columns columns = {});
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
  Columns columns_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  bool shown_ = false;
  // Columns that the drawn line covers.
  std::size_t drawn_width_ = 0;
  unsigned generation_ = 0;
  // Last, so that it ends before the members it reads go.
  std::jthread thread_;
};

// The columns that UTF-8 text takes on a terminal: two for a wide East Asian
// character, none for a combining mark, one for any other.
std::size_t text_columns(std::string_view text);

// The longest start of `text` that takes at most `columns` columns, cut
// between characters.
std::string_view fit_to_columns(std::string_view text, std::size_t columns);

}  // namespace zem::cli

#endif  // ZEM_SYNC_CLI_PROGRESS_LINE_H_
