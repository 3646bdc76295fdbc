// What the fuzz targets share: a failed invariant ends the run as a crash,
// with a message, so that libFuzzer keeps the input that caused it.
#ifndef ZEM_FUZZ_FUZZ_CHECK_H_
#define ZEM_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

namespace zem::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace zem::fuzz

#endif  // ZEM_FUZZ_FUZZ_CHECK_H_
