// A small success-or-error value. libstdc++'s <expected> is not usable with
// every compiler we build with, so this is our own.
#ifndef ZEM_SUPPORT_RESULT_H_
#define ZEM_SUPPORT_RESULT_H_

#include <type_traits>
#include <utility>
#include <variant>

namespace zem {

// Tags the error alternative, so that Result<T, E> works when T and E are
// the same or convertible types.
template <typename E>
struct Err {
  E error;
};
template <typename E>
Err(E) -> Err<E>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <typename U>
  Result(Err<U> err) : v_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {
  bool operator==(const Ok&) const = default;
};

}  // namespace zem

#endif  // ZEM_SUPPORT_RESULT_H_
