// How GoogleTest shows the project's values in a failed EXPECT_EQ. Each
// PrintTo lives in its type's namespace, where argument-dependent lookup
// finds it, so that both sides of a comparison are readable.
#ifndef ZEM_TESTS_COMMON_PRINTERS_TESTING_H_
#define ZEM_TESTS_COMMON_PRINTERS_TESTING_H_

#include <gtest/gtest.h>

#include <ostream>

#include "zem/settings_store/sync_settings_json.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"

namespace zem::sync {

// GoogleTest prints a std::variant itself, as its alternative's type and
// value, so the alternatives have printers too; the Result printers below
// use the whole error's debug text instead.
inline void PrintTo(const GitError& error, std::ostream* os) { *os << debug_text(error); }
inline void PrintTo(const PullError& error, std::ostream* os) { *os << debug_text(error); }
inline void PrintTo(const SpawnFailed& error, std::ostream* os) { PrintTo(GitError(error), os); }
inline void PrintTo(const Timeout& error, std::ostream* os) { PrintTo(GitError(error), os); }
inline void PrintTo(const Nonzero& error, std::ostream* os) { PrintTo(GitError(error), os); }
inline void PrintTo(const Io& error, std::ostream* os) { PrintTo(GitError(error), os); }
inline void PrintTo(const Cancelled& error, std::ostream* os) { PrintTo(GitError(error), os); }
inline void PrintTo(const InvalidBranchName& error, std::ostream* os) {
  PrintTo(PullError(error), os);
}
inline void PrintTo(const PullInProgress& error, std::ostream* os) {
  PrintTo(PullError(error), os);
}

}  // namespace zem::sync

namespace zem {

inline void PrintTo(const Ok&, std::ostream* os) { *os << "Ok"; }

namespace printers_internal {

// A type's own PrintTo where it has one, GoogleTest's printer otherwise.
template <typename V>
void print(const V& value, std::ostream* os) {
  if constexpr (requires { PrintTo(value, os); }) {
    PrintTo(value, os);
  } else {
    *os << ::testing::PrintToString(value);
  }
}

}  // namespace printers_internal

template <typename E>
void PrintTo(const Err<E>& err, std::ostream* os) {
  *os << "error ";
  printers_internal::print(err.error, os);
}

template <typename T, typename E>
void PrintTo(const Result<T, E>& result, std::ostream* os) {
  if (result.has_value()) {
    *os << "value ";
    printers_internal::print(result.value(), os);
  } else {
    *os << "error ";
    printers_internal::print(result.error(), os);
  }
}

}  // namespace zem

namespace zem::settings_store {

// The record's JSON form, one line.
inline void PrintTo(const SyncSettings& settings, std::ostream* os) {
  *os << encode_sync_settings(settings).dump();
}

}  // namespace zem::settings_store

#endif  // ZEM_TESTS_COMMON_PRINTERS_TESTING_H_
