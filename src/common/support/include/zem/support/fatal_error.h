// A condition under which an operation cannot go on at all (no usable product
// home, a watchdog thread that cannot start). No caller handles it.
#ifndef ZEM_SUPPORT_FATAL_ERROR_H_
#define ZEM_SUPPORT_FATAL_ERROR_H_

#include <stdexcept>
#include <string>

namespace zem {

class FatalError : public std::runtime_error {
 public:
  // What could not be had.
  enum class Subject {
    kHome,      // a usable product home
    kWatchdog,  // the thread that bounds a git command
  };

  explicit FatalError(const std::string& message, Subject subject = Subject::kHome)
      : std::runtime_error(message), subject_(subject) {}

  Subject subject() const noexcept { return subject_; }

 private:
  Subject subject_;
};

}  // namespace zem

#endif  // ZEM_SUPPORT_FATAL_ERROR_H_
