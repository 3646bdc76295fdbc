// A condition under which an operation cannot go on at all (no usable product
// home, a watchdog thread that cannot start). No caller handles it.
#ifndef ZEM_SUPPORT_FATAL_ERROR_H_
#define ZEM_SUPPORT_FATAL_ERROR_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace zem {

class FatalError : public std::runtime_error {
 public:
  // What could not be had.
  enum class About {
    kOther,
    kHome,      // the product home: not found (no path) or not created
    kWatchdog,  // the thread that bounds a git command's time
  };

  // what() is `message`, the fixed text ("Failed to create ZEM_HOME
  // directory: ..."); the rest tells a program what it is about.
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
  FatalError(const std::string& message, About about, std::filesystem::path path,
             std::error_code error)
      : std::runtime_error(message), about_(about), path_(std::move(path)), error_(error) {}

  About about() const noexcept { return about_; }
  // The directory concerned; empty when there is none (the home's location
  // could not be told, a thread).
  const std::filesystem::path& path() const noexcept { return path_; }
  // The system's reason; empty when there is none (a variable not set).
  std::error_code error() const noexcept { return error_; }

 private:
  About about_ = About::kOther;
  std::filesystem::path path_;
  std::error_code error_;
};

}  // namespace zem

#endif  // ZEM_SUPPORT_FATAL_ERROR_H_
