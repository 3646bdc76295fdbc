// A condition under which an operation cannot go on at all (no usable product
// home, a watchdog thread that cannot start). No caller handles it.
#ifndef ZEM_SUPPORT_FATAL_ERROR_H_
#define ZEM_SUPPORT_FATAL_ERROR_H_

#include <stdexcept>
#include <string>

namespace zem {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace zem

#endif  // ZEM_SUPPORT_FATAL_ERROR_H_
