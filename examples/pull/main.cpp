// pull_example BRANCH WORK_TREE: pulls the branch from "origin" and prints
// the outcome and the stored failure count.
#include <cstdio>

#include "zem/settings_store/settings_document.h"
#include "zem/support/fatal_error.h"
#include "zem/sync/pull.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pull_example BRANCH WORK_TREE\n");
    return 2;
  }
  try {
    const zem::sync::PullResult result = zem::sync::pull_branch(argv[1], argv[2]);
    const unsigned failures = zem::settings_store::load_sync_settings().consecutive_failures;
    if (result) {
      std::printf("pulled origin/%s; failures in a row: %u\n", argv[1], failures);
      return 0;
    }
    std::printf("pull failed: %s; failures in a row: %u\n",
                zem::sync::debug_text(result.error()).c_str(), failures);
    return 1;
  } catch (const zem::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
