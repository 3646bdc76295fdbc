// pull_example BRANCH WORK_TREE: pulls the branch from "origin" and prints
// what the pull did (from its summary), why it failed (from the library's
// explanation) and the stored failure count.
#include <cstdio>
#include <stop_token>
#include <string>

#include "zem/settings_store/settings_document.h"
#include "zem/support/fatal_error.h"
#include "zem/sync/explain.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

// Runs one pull and reports it from two sources: the returned result decides between success and
// failure, while the summary arrives through the observer's callback. Exit code 0 means the pull
// succeeded, 1 that it failed with an explainable error, and 2 that the usage was wrong or a
// FatalError was thrown.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pull_example BRANCH WORK_TREE\n");
    return 2;
  }
  try {
    zem::sync::PullSummary summary;
    zem::sync::PullObserver observer;
    // Captures by reference, so `summary` must outlive the pull; it keeps its default values if
    // the callback never runs.
    observer.finished = [&summary](const zem::sync::PullSummary& s) { summary = s; };
    // A default-constructed stop token has no stop state, so nothing can cancel this pull.
    const zem::sync::PullResult result =
        zem::sync::pull_branch(argv[1], argv[2], std::stop_token(), observer);
    // Loaded after the pull, so that a count stored during it is the one printed.
    const unsigned failures = zem::settings_store::load_sync_settings().consecutive_failures;
    // Comes before the result is tested, so a stash entry is reported after a failed pull too.
    if (summary.stash_commit) {
      std::printf("local changes are in the stash entry %s\n", summary.stash_commit->c_str());
    }
    if (result) {
      // A count the summary lacks prints as 0, just like a real zero.
      std::printf(
          "pulled origin/%s: %llu commits came, %llu local commits replayed; failures in "
          "a row: %u\n",
          summary.branch.c_str(),
          static_cast<unsigned long long>(summary.commits_fetched.value_or(0)),
          static_cast<unsigned long long>(summary.commits_replayed.value_or(0)), failures);
      for (const std::string& file : summary.both_sides_changed) {
        std::printf("changed on both sides, local lines kept: %s\n", file.c_str());
      }
      return 0;
    }
    const zem::sync::Explanation why = zem::sync::explain(result.error(), summary);
    std::printf("pull failed: %s\n", why.headline.c_str());
    for (const std::string& line : why.git_lines) std::printf("  %s\n", line.c_str());
    std::printf("kind: %s%s\n", why.kind.c_str(),
                why.recurs ? " (the next pull meets it again)" : "");
    if (!why.hint.empty()) std::printf("hint: %s\n", why.hint.c_str());
    std::printf("failures in a row: %u\n", failures);
    return 1;
  } catch (const zem::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
