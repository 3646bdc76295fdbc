// zem-sync: see cli.h, or run `zem-sync --help`.
#include <iostream>
#include <string>
#include <vector>

#include "common/platform/platform.h"
#include "zem-sync/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = zem::platform::program_arguments(argc, argv);
  const int status = zem::cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "zem-sync: could not write to standard output\n";
    return zem::cli::kExitUsage;
  }
  return status;
}
