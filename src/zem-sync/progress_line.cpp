#include "zem-sync/progress_line.h"

#include <string>
#include <utility>

namespace zem::cli {

using Clock = std::chrono::steady_clock;

ProgressLine::ProgressLine(std::ostream& terminal)
    : terminal_(terminal), thread_([this](const std::stop_token& stop) { run(stop); }) {}

ProgressLine::~ProgressLine() {
  thread_.request_stop();
  thread_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
}

void ProgressLine::show(std::string what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
  what_ = std::move(what);
  since_ = Clock::now();
  shown_ = true;
  ++generation_;
  draw_locked();
  changed_.notify_all();
}

void ProgressLine::clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  erase_locked();
  shown_ = false;
  ++generation_;
  changed_.notify_all();
}

void ProgressLine::run(const std::stop_token& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop.stop_requested()) {
    if (!shown_) {
      changed_.wait(lock, stop, [this] { return shown_; });
      continue;
    }
    // The next whole second of the step's time.
    const unsigned generation = generation_;
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(Clock::now() - since_);
    const Clock::time_point next = since_ + elapsed + std::chrono::seconds(1);
    if (changed_.wait_until(lock, stop, next,
                            [this, generation] { return generation_ != generation; })) {
      continue;  // drawn anew by show(), or cleared
    }
    if (!stop.stop_requested() && shown_) draw_locked();
  }
}

void ProgressLine::draw_locked() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(Clock::now() - since_).count();
  const std::string text = "zem-sync: " + what_ + "... " + std::to_string(seconds) + " s";
  // The count only grows within a step, so the new text covers the old.
  terminal_ << '\r' << text << std::flush;
  drawn_width_ = text.size();
}

void ProgressLine::erase_locked() {
  if (drawn_width_ == 0) return;
  // Spaces rather than an escape sequence: any terminal erases that way.
  terminal_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
}

}  // namespace zem::cli
