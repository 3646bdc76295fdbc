// `zem-sync pull`: the checks before anything runs, the pull with its
// progress line, and the report of what happened, as text or JSON. What the
// report says comes from the library (the pull's summary and the
// explanation of its failure); the command runs no git of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"
#include "common/sync/work_tree_git.h"
#include "zem-sync/commands.h"
#include "zem-sync/progress_line.h"
#include "zem-sync/pull_report.h"
#include "zem-sync/status_text.h"
#include "zem/settings_store/settings_document.h"
#include "zem/support/result.h"
#include "zem/sync/explain.h"
#include "zem/sync/git_error.h"
#include "zem/sync/pull.h"
#include "zem/sync/pull_summary.h"

namespace zem::cli {

namespace fs = std::filesystem;

std::string_view step_json_name(sync::PullStep step) noexcept {
  switch (step) {
    case sync::PullStep::kWaitForLock:
      return "wait-for-lock";
    case sync::PullStep::kAbortRebase:
      return "abort-rebase";
    case sync::PullStep::kStash:
      return "stash";
    case sync::PullStep::kFetch:
      return "fetch";
    case sync::PullStep::kRebase:
      return "rebase";
  }
  return "pull";
}

std::optional<fs::path> existing_work_tree(const std::string& argument, std::ostream& err) {
  // What the person typed, as the OS names it (POSIX: the bytes as they are;
  // Windows: UTF-16, not the UTF-8 bytes taken one by one).
  fs::path work_tree = platform::path_from_argument(argument);
  std::error_code ec;
  const fs::file_status st = fs::status(work_tree, ec);
  if (st.type() == fs::file_type::none) {
    print_usage_error(err, "work tree " + quote_bytes(argument) +
                               " cannot be examined: " + io_error_display_text(ec));
    return std::nullopt;
  }
  if (!fs::exists(st)) {
    print_usage_error(err, "work tree " + quote_bytes(argument) + " does not exist");
    return std::nullopt;
  }
  if (!fs::is_directory(st)) {
    print_usage_error(err, "work tree " + quote_bytes(argument) + " is not a directory");
    return std::nullopt;
  }
  return work_tree;
}

namespace {

std::string_view json_name(sync::RecoveryAction::Kind kind) noexcept {
  switch (kind) {
    case sync::RecoveryAction::Kind::kRemoved:
      return "removed";
    case sync::RecoveryAction::Kind::kKeptAside:
      return "kept-aside";
    case sync::RecoveryAction::Kind::kSavedWork:
      return "saved-work";
    case sync::RecoveryAction::Kind::kRebuilt:
      return "rebuilt";
    case sync::RecoveryAction::Kind::kRepaired:
      return "repaired";
    case sync::RecoveryAction::Kind::kLeftAlone:
      return "left-alone";
  }
  return "repaired";
}

// The JSON "kind" of an error: what the library returned.
std::string error_kind(const sync::PullError& error) {
  if (const auto* git_error = std::get_if<sync::GitError>(&error)) {
    const std::string reason = sync::reason_text(*git_error);
    return reason.substr(0, reason.find(':'));
  }
  if (std::holds_alternative<sync::PullInProgress>(error)) return "pull-in-progress";
  if (std::holds_alternative<sync::InvalidBranchName>(error)) return "invalid-branch-name";
  if (std::holds_alternative<sync::InvalidWorkTree>(error)) return "invalid-work-tree";
  if (std::holds_alternative<sync::RecoveryBlocked>(error)) return "recovery-blocked";
  const auto& none = std::get<sync::NoCurrentBranch>(error);
  return none.reason == sync::NoCurrentBranch::Reason::kDetachedHead ? "detached-head"
                                                                     : "not-a-repository";
}

// Everything the report of a pull says.
struct Report {
  std::string work_tree;
  std::string work_tree_word;
  // "up-to-date", "updated", "failed" or "stopped".
  std::string outcome;
  sync::PullSummary summary;

  struct Error {
    std::string kind;
    sync::Explanation explanation;
  };
  std::optional<Error> error;

  bool recorded = false;
  std::optional<std::string> record_error;
  std::string settings_file;
};

PullFacts facts_of(const sync::PullSummary& summary) {
  PullFacts facts;
  facts.aborted_rebase = summary.rebase_aborted;
  if (summary.stash_commit) {
    facts.stash = StashEntry{"stash@{0}", *summary.stash_commit,
                             summary.stash_short_commit.value_or(*summary.stash_commit)};
  }
  facts.fetched = summary.commits_fetched;
  facts.ahead = summary.local_commits_ahead;
  facts.both_sides_changed = summary.both_sides_changed;
  // One line per thing the recovery changed, naming its path or stash entry.
  for (const sync::RecoveryAction& action : summary.recovery) {
    // A lock left alone that then stopped a step is the failure's own
    // explanation, with its hint.
    if (action.kind == sync::RecoveryAction::Kind::kLeftAlone && summary.failed_step) continue;
    std::string line;
    if (action.kind == sync::RecoveryAction::Kind::kSavedWork) {
      line = "saved the work tree's changes as the stash entry " + action.commit.substr(0, 12) +
             " before ending the interrupted rebase";
    } else {
      line = action.detail;
      if (!action.path.empty())
        line += (line.empty() ? "" : ": ") + platform::quote_path(action.path);
    }
    if (!line.empty()) facts.recovery_lines.push_back(std::move(line));
  }
  return facts;
}

nlohmann::ordered_json to_json(const Report& report) {
  using Json = nlohmann::ordered_json;
  const sync::PullSummary& summary = report.summary;
  const PullFacts facts = facts_of(summary);
  Json json = {{"version", kJsonVersion},
               {"outcome", report.outcome},
               {"branch", summary.branch},
               {"work_tree", report.work_tree}};
  json["commits_fetched"] = facts.fetched ? Json(*facts.fetched) : Json(nullptr);
  // Replayed only when there was something to replay them onto.
  json["commits_replayed"] =
      facts.fetched && facts.ahead ? Json(*facts.fetched > 0 ? *facts.ahead : 0) : Json(nullptr);
  json["local_commits_ahead"] = facts.ahead ? Json(*facts.ahead) : Json(nullptr);
  if (facts.stash) {
    json["stash_entry"] = {{"name", facts.stash->name}, {"commit", facts.stash->commit}};
  } else {
    json["stash_entry"] = nullptr;
  }
  json["aborted_rebase"] = facts.aborted_rebase;
  json["recorded"] = report.recorded;
  json["record_error"] = report.record_error ? Json(*report.record_error) : Json(nullptr);
  if (report.error) {
    const sync::Explanation& e = report.error->explanation;
    Json error = {
        {"kind", report.error->kind},
        {"step", e.step ? Json(step_json_name(*e.step)) : Json(nullptr)},
        {"text", e.text},
        {"time_limit_seconds", e.time_limit ? Json(e.time_limit->count()) : Json(nullptr)},
        {"class", e.kind},
        {"conflicted_files", e.conflicted_files},
        {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)},
        {"hint_command", e.hint_command.empty() ? Json(nullptr) : Json(e.hint_command)},
        {"recurs", e.recurs},
        {"git_lines", e.git_lines},
        {"operation", e.operation ? Json(sync::to_text(*e.operation)) : Json(nullptr)},
        {"lock_file", e.lock_file ? Json(*e.lock_file) : Json(nullptr)},
        {"lock_age_seconds", e.lock_age ? Json(e.lock_age->count()) : Json(nullptr)}};
    json["error"] = std::move(error);
  } else {
    json["error"] = nullptr;
  }
  // Added within version 1, after the members that were there first.
  json["rebase_found"] = summary.rebase_found;
  json["both_sides_changed"] = summary.both_sides_changed;
  Json recovery = Json::array();
  for (const sync::RecoveryAction& action : summary.recovery) {
    recovery.push_back({{"kind", json_name(action.kind)},
                        {"path", platform::path_to_utf8_lossy(action.path)},
                        {"commit", action.commit.empty() ? Json(nullptr) : Json(action.commit)},
                        {"detail", action.detail}});
  }
  json["recovery"] = std::move(recovery);
  json["stash_error"] =
      summary.stash_error ? Json(sync::reason_text(*summary.stash_error)) : Json(nullptr);
  return json;
}

void print_text(const Report& report, std::ostream& out, std::ostream& err) {
  for (const std::string& line : summary_lines(facts_of(report.summary), report.summary.branch,
                                               report.work_tree_word, !report.error)) {
    out << printable(line) << '\n';
  }
  if (report.error) {
    const sync::Explanation& e = report.error->explanation;
    err << "zem-sync: " << printable(e.headline) << '\n';
    for (const std::string& line : e.git_lines) err << "  " << printable(line) << '\n';
    if (!e.hint.empty()) err << "hint: " << printable(e.hint) << '\n';
  }
  if (report.record_error) {
    err << "zem-sync: the outcome could not be recorded in " << printable(report.settings_file)
        << ": " << printable(*report.record_error) << '\n';
  }
}

int exit_status_of_stop(const Session& session) {
  return session.stop_exit_status ? session.stop_exit_status() : 128 + 2;
}

bool is_cancelled(const sync::PullError& error) {
  const auto* git_error = std::get_if<sync::GitError>(&error);
  return git_error != nullptr && std::holds_alternative<sync::Cancelled>(*git_error);
}

}  // namespace

int run_pull(const Pull& pull, std::ostream& out, std::ostream& err, const Session& session) {
  const std::optional<fs::path> existing = existing_work_tree(pull.work_tree, err);
  if (!existing) return kExitUsage;
  const fs::path& work_tree = *existing;
  // The home is made (or found unusable, a FatalError) before anything
  // runs: a pull whose outcome cannot be stored is not started.
  const std::optional<fs::path> settings_path = usable_settings_path(err);
  if (!settings_path) return kExitUsage;

  Report report;
  report.work_tree = pull.work_tree;
  report.work_tree_word = sync::shell_word(pull.work_tree);
  report.settings_file = platform::path_to_utf8_lossy(*settings_path);
  // What the pull did, for a pull that ends before it could say (an
  // invalid branch read from HEAD, no branch at all).
  report.summary.work_tree = work_tree;
  if (pull.branch) report.summary.branch = *pull.branch;

  std::unique_ptr<ProgressLine> progress;
  if (session.progress && !pull.json) {
    progress = std::make_unique<ProgressLine>(
        err, [] { return platform::terminal_columns(platform::StandardStream::kError); });
  }
  std::optional<std::error_code> saved;
  sync::PullObserver observer;
  observer.step_started = [&progress](sync::PullStep step, std::chrono::seconds) {
    if (progress) progress->show(std::string(sync::to_text(step)));
  };
  observer.recorded = [&saved](std::error_code code) { saved = code; };
  observer.finished = [&report](const sync::PullSummary& summary) { report.summary = summary; };

  const sync::PullResult result =
      pull.branch ? sync::pull_branch(*pull.branch, work_tree, session.stop, observer)
                  : sync::pull_current_branch(work_tree, session.stop, observer);
  progress.reset();

  const auto finish = [&](int status) {
    if (pull.json) {
      out << json_text(to_json(report)) << '\n';
    } else {
      print_text(report, out, err);
    }
    return status;
  };
  if (saved && *saved == std::errc::operation_canceled) {
    // The rebase ran; the stop came while its outcome waited for the
    // settings lock.
    report.outcome = "stopped";
    sync::Explanation e =
        result ? sync::Explanation{} : sync::explain(result.error(), report.summary);
    e.kind = "cancelled";
    e.step = sync::PullStep::kRebase;
    e.text = std::string("stopped after the rebase, which ") + (result ? "succeeded" : "failed") +
             "; its outcome was not recorded";
    e.headline = e.text;
    e.hint.clear();
    e.hint_command.clear();
    report.error = Report::Error{"cancelled", std::move(e)};
    return finish(exit_status_of_stop(session));
  }
  if (saved) {
    report.recorded = !*saved;
    if (*saved) report.record_error = io_error_display_text(*saved);
  }
  if (result) {
    const std::optional<std::uint64_t>& fetched = report.summary.commits_fetched;
    report.outcome = fetched && *fetched > 0 ? "updated" : "up-to-date";
    return finish(report.record_error ? kExitNotRecorded : kExitOk);
  }
  report.error =
      Report::Error{error_kind(result.error()), sync::explain(result.error(), report.summary)};
  sync::Explanation& e = report.error->explanation;
  if (const auto* none = std::get_if<sync::NoCurrentBranch>(&result.error());
      none != nullptr && none->reason == sync::NoCurrentBranch::Reason::kDetachedHead) {
    // The command's own way out: its option.
    e.headline = "the work tree is on a detached HEAD; name the branch with --branch";
    e.text = e.headline;
    e.hint.clear();
    e.hint_command.clear();
  }
  if (is_cancelled(result.error())) {
    report.outcome = "stopped";
    return finish(exit_status_of_stop(session));
  }
  report.outcome = "failed";
  return finish(kExitPullFailed);
}

}  // namespace zem::cli
