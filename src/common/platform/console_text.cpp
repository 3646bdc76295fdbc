// The console's text writer, written once: whole UTF-8 sequences go to the
// OS's console primitive (terminal_*.cpp); a sequence that a write splits
// waits for its remaining bytes.
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "common/platform/os.h"
#include "common/platform/platform.h"

namespace zem::platform {
namespace {

// Where the last whole sequence of `bytes` ends: the bytes after it are the
// beginning of a sequence still to come. Invalid bytes count as whole (the
// console shows U+FFFD for them).
std::size_t whole_sequences_end(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  // A lead byte among the last three, whose sequence needs more than is there.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t needed = 1;
    if ((byte & 0xE0) == 0xC0) {
      needed = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      needed = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      needed = 4;
    }
    return needed > back ? size - back : size;
  }
  return size;
}

class ConsoleTextBuffer final : public std::streambuf {
 public:
  explicit ConsoleTextBuffer(StandardStream stream) : stream_(stream) {}
  ConsoleTextBuffer(const ConsoleTextBuffer&) = delete;
  ConsoleTextBuffer& operator=(const ConsoleTextBuffer&) = delete;
  ~ConsoleTextBuffer() override {
    // What never completed is shown as it is.
    if (!pending_.empty()) (void)os::write_console(stream_, pending_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return put(std::string_view(&byte, 1)) ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return put(std::string_view(s, static_cast<std::size_t>(n))) ? n : 0;
  }

  // Every write reaches the console at once; only a split sequence waits.
  int sync() override { return failed_ ? -1 : 0; }

 private:
  bool put(std::string_view bytes) {
    if (failed_) return false;
    pending_.append(bytes);
    const std::size_t end = whole_sequences_end(pending_);
    if (end == 0) return true;
    if (os::write_console(stream_, std::string_view(pending_).substr(0, end))) {
      failed_ = true;
      return false;
    }
    pending_.erase(0, end);
    return true;
  }

  StandardStream stream_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<std::streambuf> console_text_buffer(StandardStream stream) {
  if (!os::is_console(stream)) return nullptr;
  return std::make_unique<ConsoleTextBuffer>(stream);
}

}  // namespace zem::platform
