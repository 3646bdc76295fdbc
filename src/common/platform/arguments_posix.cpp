/*
 * Copies the arguments after the program name byte for byte, without checking their encoding.
 */
#include "common/platform/platform.h"

namespace zem::platform {

std::vector<std::string> program_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace zem::platform
