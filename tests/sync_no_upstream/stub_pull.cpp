// Stands in for the real pull_branch in a test build of the scenario. It
// brings the remote's commit with plain git, as a working pull would, and
// then leaves the sync record that ZEM_TEST_PULL_RECORD names, so that the
// scenario's checks of the record can be seen to fail:
//   "count"  - consecutive_failures 3 and the reason "timeout";
//   "reason" - consecutive_failures 0 and the reason "timeout".
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync_fixtures.h"
#include "zem/settings_store/settings_document.h"
#include "zem/settings_store/sync_settings.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"

namespace zem::sync {

std::string debug_text(const PullError& error) {
  if (const auto* git_error = std::get_if<GitError>(&error)) return debug_text(*git_error);
  return "InvalidBranchName(" + quote_escaped(std::get<InvalidBranchName>(error).branch) + ")";
}

PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree) {
  const platform::EnvValue mode = platform::get_env("ZEM_TEST_PULL_RECORD");
  const auto* mode_text = std::get_if<std::string>(&mode);
  settings_store::SyncSettings record;
  record.last_failure_reason = "timeout";
  if (mode_text != nullptr && *mode_text == "count") {
    record.consecutive_failures = 3;
  } else if (mode_text == nullptr || *mode_text != "reason") {
    return Err{PullError(GitError(Nonzero{"ZEM_TEST_PULL_RECORD must be count or reason\n"}))};
  }

  const std::string name(branch);
  zem::testing::git_ok(
      work_tree, {"fetch", "-q", "origin", "+refs/heads/" + name + ":refs/remotes/origin/" + name});
  zem::testing::git_ok(work_tree, {"rebase", "-q", "origin/" + name});

  if (const std::error_code ec = settings_store::save_sync_settings(record)) {
    return Err{PullError(GitError(Io{ec}))};
  }
  return Ok{};
}

}  // namespace zem::sync
