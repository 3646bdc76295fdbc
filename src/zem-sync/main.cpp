// zem-sync: see cli.h, or run `zem-sync --help`.
#include <iostream>
#include <string>
#include <vector>

#include "zem-sync/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = zem::cli::run(args, std::cout, std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "zem-sync: could not write to standard output\n";
    return zem::cli::kExitUsage;
  }
  return status;
}
