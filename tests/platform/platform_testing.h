// Helpers of the platform tests: child processes, and the shared file
// helpers under the names these tests use.
#ifndef ZEM_TESTS_PLATFORM_PLATFORM_TESTING_H_
#define ZEM_TESTS_PLATFORM_PLATFORM_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::platform::test {

// A fresh directory under the system's temporary directory, removed with its
// contents at the end of the test.
using ScratchDir = zem::testing::TempDir;

using zem::testing::entries;
using zem::testing::read_file;
using zem::testing::write_file;

inline std::chrono::steady_clock::time_point in_seconds(int s) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

// Both pipes to their end, failing the test on an error.
inline CollectedOutput collect(Process& p,
                               std::chrono::steady_clock::time_point deadline = in_seconds(60)) {
  auto result = p.collect_output(deadline);
  if (auto* ec = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "collect_output: " << ec->message();
    return {};
  }
  return std::get<CollectedOutput>(std::move(result));
}

// The exit status, or -1 after failing the test.
inline int reap(Process& p) {
  auto result = p.reap();
  if (auto* ec = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "reap: " << ec->message();
    return -1;
  }
  return std::get<int>(result);
}

}  // namespace zem::platform::test

#endif  // ZEM_TESTS_PLATFORM_PLATFORM_TESTING_H_
