// How git for Windows quotes each argument of a program it takes for an
// MSYS2 one (its sh.exe): the tests build the stand-in's command lines the
// same way.
#ifndef ZEM_TESTS_SH_STAND_IN_MSYS2_QUOTE_H_
#define ZEM_TESTS_SH_STAND_IN_MSYS2_QUOTE_H_

#include <string>
#include <string_view>

namespace zem::testing::sh {

inline std::string msys2_quote(std::string_view word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\f\r\\\"{'?*~") == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace zem::testing::sh

#endif  // ZEM_TESTS_SH_STAND_IN_MSYS2_QUOTE_H_
