#include "common/sync/pull.h"

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/failure_record.h"
#include "common/sync/git_runner.h"
#include "common/sync/rebase_recovery.h"

namespace zem::sync {
namespace {

constexpr std::chrono::seconds kStepTimeLimit{30};

bool is_forbidden_char(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return true;
  switch (c) {
    case ' ':
    case '~':
    case '^':
    case ':':
    case '?':
    case '*':
    case '[':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool is_valid_component(std::string_view component) noexcept {
  constexpr std::string_view kLockSuffix = ".lock";
  if (component.empty() || component.front() == '.') return false;
  return !(component.size() >= kLockSuffix.size() &&
           component.substr(component.size() - kLockSuffix.size()) == kLockSuffix);
}

}  // namespace

bool is_valid_branch_name(std::string_view branch) noexcept {
  // A leading '-' would be read as an option, a leading '+' would add a
  // second forced mapping to the fetch's refspec; "HEAD" is refused by git as
  // a branch; "@" alone is git's shorthand for HEAD, so "origin/@" would not
  // name the remote branch.
  if (branch.empty() || branch.front() == '-' || branch.front() == '+' || branch.back() == '.' ||
      branch == "HEAD" || branch == "@") {
    return false;
  }
  for (std::size_t i = 0; i < branch.size(); ++i) {
    const char c = branch[i];
    if (is_forbidden_char(c)) return false;
    if (i + 1 < branch.size()) {
      const char next = branch[i + 1];
      if ((c == '.' && next == '.') || (c == '@' && next == '{')) return false;
    }
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = branch.find('/', begin);
    if (!is_valid_component(branch.substr(begin, slash - begin))) return false;
    if (slash == std::string_view::npos) return true;
    begin = slash + 1;
  }
}

std::string debug_text(const PullError& error) {
  if (const auto* git_error = std::get_if<GitError>(&error)) return debug_text(*git_error);
  const auto& invalid = std::get<InvalidBranchName>(error);
  return "InvalidBranchName(" + quote_escaped(mask_url_credentials(invalid.branch)) + ")";
}

PullResult pull_branch(std::string_view branch, const std::filesystem::path& work_tree) {
  // Checked before anything runs: the name goes into a refspec and an
  // argument list, where it could be taken for an option or a mapping.
  if (!is_valid_branch_name(branch)) return Err{InvalidBranchName{std::string(branch)}};

  abort_interrupted_rebase(work_tree);

  const std::string tree = platform::path_to_utf8_lossy(work_tree);
  // Leaves the work tree clean for the rebase; when it fails, the rebase
  // says so itself.
  (void)run_git_with_timeout({"-C", tree, "stash", "--include-untracked"}, kStepTimeLimit);

  // The remote branch and its remote-tracking branch are both named, so
  // neither upstream tracking nor the configured fetch refspecs are needed:
  // a "remote.origin.fetch" that does not cover the branch (a single-branch
  // clone, "remote set-branches") would otherwise leave "origin/<branch>"
  // stale and the rebase would succeed without bringing anything. Forced,
  // like git's default refspec, so a rewritten remote branch still arrives.
  std::string refspec = "+refs/heads/";
  refspec += branch;
  refspec += ":refs/remotes/origin/";
  refspec += branch;
  GitResult fetched =
      run_git_with_timeout({"-C", tree, "fetch", "origin", std::move(refspec)}, kStepTimeLimit);
  if (!fetched) return Err{PullError(std::move(fetched).error())};

  std::string remote_branch = "origin/";
  remote_branch += branch;
  GitResult rebased = run_git_with_timeout(
      {"-C", tree, "rebase", "-X", "theirs", std::move(remote_branch)}, kStepTimeLimit);
  record_pull_outcome(rebased);
  if (!rebased) return Err{PullError(std::move(rebased).error())};
  return Ok{};
}

}  // namespace zem::sync
