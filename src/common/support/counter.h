// Stored counters saturate at their greatest value instead of wrapping.
#ifndef ZEM_SUPPORT_COUNTER_H_
#define ZEM_SUPPORT_COUNTER_H_

#include <cstdint>
#include <limits>

namespace zem {

constexpr std::uint32_t saturating_increment(std::uint32_t n) noexcept {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace zem

#endif  // ZEM_SUPPORT_COUNTER_H_
