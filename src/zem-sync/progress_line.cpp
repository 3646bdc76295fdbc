#include "zem-sync/progress_line.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zem::cli {

using Clock = std::chrono::steady_clock;

namespace {

// One UTF-8 sequence at `i`: its code point (U+FFFD when invalid) and length.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  char32_t cp = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    n = 4;
    cp = lead & 0x07U;
  } else if (lead >= 0xE0) {
    n = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    n = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0x80) {
    return {U'\uFFFD', 1};
  }
  if (i + n > text.size()) return {U'\uFFFD', 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0U) != 0x80U) return {U'\uFFFD', 1};
    cp = (cp << 6U) | (c & 0x3FU);
  }
  return {cp, n};
}

std::size_t columns_of(char32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0xFE00 && cp <= 0xFE0F)) {
    return 0;
  }
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

}  // namespace

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = next_code_point(text, i);
    columns += columns_of(cp);
    i += n;
  }
  return columns;
}

std::string_view fit_to_columns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, n] = next_code_point(text, i);
    used += columns_of(cp);
    if (used > columns) return text.substr(0, i);
    i += n;
  }
  return text;
}

ProgressLine::ProgressLine(std::ostream& terminal, Columns columns)
    : terminal_(terminal),
      columns_(std::move(columns)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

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
  // Asked each time: the person may have resized the window meanwhile.
  const std::optional<int> width = columns_ ? columns_() : std::nullopt;
  const std::string_view shown =
      width ? fit_to_columns(text, static_cast<std::size_t>(std::max(*width - 1, 0))) : text;
  const std::size_t shown_width = text_columns(shown);
  // Blanks over what the last drawing covered beyond the new one (a
  // narrower window cuts more of it), then back to the line's end.
  const std::size_t rest = drawn_width_ > shown_width ? drawn_width_ - shown_width : 0;
  terminal_ << '\r' << shown << std::string(rest, ' ');
  if (rest > 0) terminal_ << '\r' << shown;
  terminal_ << std::flush;
  drawn_width_ = shown_width;
}

void ProgressLine::erase_locked() {
  if (drawn_width_ == 0) return;
  // Spaces rather than an escape sequence: any terminal erases that way;
  // never into the last column, which could wrap.
  std::size_t blanks = drawn_width_;
  if (const std::optional<int> width = columns_ ? columns_() : std::nullopt) {
    blanks = std::min(blanks, static_cast<std::size_t>(std::max(*width - 1, 0)));
  }
  terminal_ << '\r' << std::string(blanks, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
}

}  // namespace zem::cli
