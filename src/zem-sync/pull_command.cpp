// `zem-sync pull`: the checks before anything runs, the pull with its
// progress line, and the report of what happened, as text or JSON.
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
#include "zem-sync/commands.h"
#include "zem-sync/progress_line.h"
#include "zem-sync/pull_report.h"
#include "zem-sync/status_text.h"
#include "zem/settings_store/settings_document.h"
#include "zem/support/result.h"
#include "zem/sync/git_error.h"
#include "zem/sync/git_runner.h"
#include "zem/sync/pull.h"

namespace zem::cli {
namespace {

namespace fs = std::filesystem;

// The command's own read-only git commands.
constexpr std::chrono::seconds kGitQueryTimeLimit{30};
// git writes one ref name there; anything far longer is not its file.
constexpr std::uintmax_t kMaxHeadNameBytes = 4096;

std::string_view json_name(sync::PullStep step) noexcept {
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

// Read-only git commands in the work tree, stopped with the pull.
class GitQuery {
 public:
  GitQuery(std::string tree, std::stop_token stop)
      : tree_(std::move(tree)), stop_(std::move(stop)) {}

  sync::GitResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", tree_});
    return sync::run_git_with_timeout(args, kGitQueryTimeLimit, stop_);
  }

  bool stop_requested() const { return stop_.stop_requested(); }

  // The value when git succeeds; nullopt for any failure.
  std::optional<std::string> value(std::vector<std::string> args) const {
    sync::GitResult result = run(std::move(args));
    if (!result) return std::nullopt;
    return std::move(result).value();
  }

  // The commit a ref names, or nullopt when it names none.
  std::optional<std::string> commit_of(const std::string& ref) const {
    return value({"rev-parse", "-q", "--verify", "--end-of-options", ref + "^{commit}"});
  }

  std::optional<std::uint64_t> count(const std::string& range) const {
    const std::optional<std::string> text = value({"rev-list", "--count", range});
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  const std::string& tree() const noexcept { return tree_; }

 private:
  std::string tree_;
  std::stop_token stop_;
};

// The branch that a full ref name ("refs/heads/main") names; nullopt for
// anything else.
std::optional<std::string> local_branch_of(std::string_view ref) {
  constexpr std::string_view kBranchPrefix = "refs/heads/";
  if (ref.substr(0, kBranchPrefix.size()) != kBranchPrefix || ref.size() == kBranchPrefix.size()) {
    return std::nullopt;
  }
  return std::string(ref.substr(kBranchPrefix.size()));
}

// While a rebase that a failed pull left is stopped, HEAD is detached; the
// branch being rebased is the one that the next pull's abort returns to.
std::optional<std::string> branch_being_rebased(const fs::path& work_tree, const GitQuery& git) {
  const std::optional<std::string> git_dir = git.value({"rev-parse", "--git-dir"});
  if (!git_dir) return std::nullopt;
  // Relative to the directory that "-C" named.
  const fs::path dir = work_tree / platform::path_from_utf8(*git_dir);
  for (const char* marker : {"rebase-merge", "rebase-apply"}) {
    // Read as any file the product does not control: a pipe there never
    // blocks the command.
    const platform::FileRead file =
        platform::read_regular_file(dir / marker / "head-name", kMaxHeadNameBytes);
    if (file.status != platform::FileRead::Status::kOk) continue;
    return local_branch_of(std::string_view(file.bytes).substr(0, file.bytes.find('\n')));
  }
  return std::nullopt;
}

// Why the branch to pull could not be told.
struct BranchUnknown {
  std::string kind;  // "detached-head", or the GitError's kind
  std::string headline;
  std::vector<std::string> git_lines;
  bool cancelled = false;
};

std::string error_kind(const sync::GitError& error) {
  const std::string reason = sync::reason_text(error);
  return reason.substr(0, reason.find(':'));
}

// git's standard error as lines of their own, without the empty ones and
// the progress lines ("Rebasing (1/2)"), which git ends with a bare CR so
// that the next one overwrites them on a terminal.
std::vector<std::string> git_lines_of(std::string_view stderr_text) {
  std::vector<std::string> lines;
  const std::string masked = sync::mask_url_credentials(stderr_text);
  const std::string_view text = masked;
  for (const std::string_view line : text_lines(text)) {
    const auto end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    const bool progress = end + 1 < text.size() && text[end] == '\r' && text[end + 1] != '\n';
    if (!progress && !trim_unicode_white_space(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

// A failure of git other than its exit status, in words.
std::string failure_text(const sync::GitError& error) {
  if (std::holds_alternative<sync::SpawnFailed>(error)) {
    return "git could not be started (is git on PATH?)";
  }
  if (std::holds_alternative<sync::Timeout>(error)) {
    return "git took longer than " + limit_text(kGitQueryTimeLimit);
  }
  return sync::reason_text(error);
}

// The branch that HEAD names (during a stopped rebase, the one being
// rebased).
Result<std::string, BranchUnknown> current_branch(const fs::path& work_tree, const GitQuery& git) {
  sync::GitResult head = git.run({"symbolic-ref", "--quiet", "HEAD"});
  // The full name: "--short" gives "heads/main" where a tag "main" exists too.
  if (head) {
    if (std::optional<std::string> branch = local_branch_of(head.value())) {
      return std::move(*branch);
    }
  }
  const auto* nonzero = head ? nullptr : std::get_if<sync::Nonzero>(&head.error());
  // With --quiet, a detached HEAD is exit status 1 and nothing on stderr.
  if (head || (nonzero != nullptr && trim_unicode_white_space(nonzero->stderr_text).empty())) {
    if (std::optional<std::string> branch = branch_being_rebased(work_tree, git)) {
      return std::move(*branch);
    }
    // A stop during that look is no detached HEAD.
    if (git.stop_requested()) {
      return Err{BranchUnknown{"cancelled", "cannot tell the work tree's branch", {}, true}};
    }
    return Err{BranchUnknown{"detached-head",
                             "the work tree is on a detached HEAD; name the branch with --branch",
                             {},
                             false}};
  }
  BranchUnknown unknown{error_kind(head.error()), "cannot tell the work tree's branch", {}, false};
  unknown.cancelled = std::holds_alternative<sync::Cancelled>(head.error());
  if (nonzero != nullptr) {
    unknown.git_lines = git_lines_of(nonzero->stderr_text);
  } else {
    unknown.headline += ": " + failure_text(head.error());
  }
  return Err{std::move(unknown)};
}

// Everything the report of a pull says.
struct Report {
  std::string branch;
  std::string work_tree;
  std::string work_tree_word;
  // "up-to-date", "updated", "failed" or "stopped".
  std::string outcome;
  PullFacts facts;

  struct Error {
    std::string kind;
    std::optional<sync::PullStep> step;
    std::string headline;                // for a person, without "zem-sync: "
    std::string text;                    // git's standard error, or what failed
    std::vector<std::string> git_lines;  // git's standard error as lines
    std::optional<std::chrono::seconds> time_limit;
    FailureClass failure = FailureClass::kOther;
    std::vector<std::string> conflicted_files;
    std::string hint;
  };
  std::optional<Error> error;

  bool recorded = false;
  std::optional<std::string> record_error;
  std::string settings_file;
};

nlohmann::ordered_json to_json(const Report& report) {
  using Json = nlohmann::ordered_json;
  Json json = {{"version", kJsonVersion},
               {"outcome", report.outcome},
               {"branch", report.branch},
               {"work_tree", report.work_tree}};
  const PullFacts& facts = report.facts;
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
    const Report::Error& e = *report.error;
    Json error = {
        {"kind", e.kind},
        {"step", e.step ? Json(json_name(*e.step)) : Json(nullptr)},
        {"text", e.text},
        {"time_limit_seconds", e.time_limit ? Json(e.time_limit->count()) : Json(nullptr)},
        {"class", to_json_name(e.failure)},
        {"conflicted_files", e.conflicted_files},
        {"hint", e.hint.empty() ? Json(nullptr) : Json(e.hint)}};
    json["error"] = std::move(error);
  } else {
    json["error"] = nullptr;
  }
  return json;
}

void print_text(const Report& report, std::ostream& out, std::ostream& err) {
  for (const std::string& line :
       summary_lines(report.facts, report.branch, report.work_tree_word, !report.error)) {
    out << printable(line) << '\n';
  }
  if (report.error) {
    const Report::Error& e = *report.error;
    err << "zem-sync: " << printable(e.headline) << '\n';
    for (const std::string& line : e.git_lines) err << "  " << printable(line) << '\n';
    if (!e.hint.empty()) err << "hint: " << printable(e.hint) << '\n';
  }
  if (report.record_error) {
    err << "zem-sync: the outcome could not be recorded in " << printable(report.settings_file)
        << ": " << printable(*report.record_error) << '\n';
  }
}

// The conflicted files of a stopped rebase, as git names them.
std::vector<std::string> unmerged_files(const GitQuery& git) {
  std::vector<std::string> files;
  const std::optional<std::string> listed =
      git.value({"diff", "--name-only", "--diff-filter=U", "-z"});
  if (!listed) return files;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view name = rest.substr(0, end);
    if (!name.empty()) files.emplace_back(name);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return files;
}

// The index's lock file, when one is there.
std::optional<std::string> left_index_lock(const GitQuery& git) {
  const std::optional<std::string> lock = git.value({"rev-parse", "--git-path", "index.lock"});
  if (!lock) return std::nullopt;
  // Relative to the directory that "-C" named.
  const fs::path path = platform::path_from_utf8(git.tree()) / platform::path_from_utf8(*lock);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return platform::path_to_utf8_lossy(path.lexically_normal());
}

Report::Error describe_failure(const sync::PullError& error, std::optional<sync::PullStep> step,
                               std::chrono::seconds limit, const Report& report,
                               const GitQuery& git) {
  Report::Error e;
  e.step = step;
  const std::string remote = "origin/" + report.branch;
  const std::string what = step ? step_phrase(*step) : std::string("the pull");
  if (const auto* busy = std::get_if<sync::PullInProgress>(&error)) {
    e.kind = "pull-in-progress";
    e.time_limit = sync::step_time_limit(sync::PullStep::kWaitForLock);
    const std::string lock = platform::path_to_utf8_lossy(busy->lock_file);
    // One holder kept it that long, not the queue this pull waited behind.
    const std::string holder =
        busy->holder_pid != 0 ? "another pull (process " + std::to_string(busy->holder_pid) + ")"
                              : std::string("another pull of the repository");
    e.text = holder + " held " + lock + " for longer than one pull can take (" +
             limit_text(*e.time_limit) + ")";
    e.headline = "could not pull " + remote + ": " + e.text;
    return e;
  }
  if (const auto* blocked = std::get_if<sync::RecoveryBlocked>(&error)) {
    e.kind = "recovery-blocked";
    e.text = platform::path_to_utf8_lossy(blocked->path) + ": " + blocked->detail;
    e.headline = "could not pull " + remote + ": " + e.text;
    return e;
  }
  if (const auto* invalid = std::get_if<sync::InvalidWorkTree>(&error)) {
    e.kind = "invalid-work-tree";
    e.text = platform::path_to_utf8_lossy(invalid->path) + " cannot be given to git as it is";
    e.headline = e.text;
    return e;
  }
  if (const auto* invalid = std::get_if<sync::InvalidBranchName>(&error)) {
    e.kind = "invalid-branch-name";
    e.text = quote_bytes(invalid->branch) + " is not a valid branch name";
    e.headline = e.text;
    return e;
  }
  const auto& git_error = std::get<sync::GitError>(error);
  e.kind = error_kind(git_error);
  if (const auto* nonzero = std::get_if<sync::Nonzero>(&git_error)) {
    e.text = sync::mask_url_credentials(trim_unicode_white_space(nonzero->stderr_text));
    e.git_lines = git_lines_of(nonzero->stderr_text);
    e.headline = "could not pull " + remote + ": " + what + " failed";
    if (step) e.failure = classify_failure(*step, nonzero->stderr_text);
    HintFacts hint{report.work_tree_word, report.branch, {}, std::nullopt};
    if (std::optional<std::string> lock = lock_file_in(nonzero->stderr_text)) {
      // git writes "C:/..." on Windows too; the person types the system's form.
      hint.lock_file =
          platform::path_to_utf8_lossy(platform::path_from_utf8(*lock).make_preferred());
    }
    if (step == sync::PullStep::kRebase && e.failure == FailureClass::kOther) {
      // The stash's own failure is not reported; a lock file that stopped
      // it shows only as "You have unstaged changes" here.
      if (std::optional<std::string> lock = left_index_lock(git)) {
        e.failure = FailureClass::kLeftByAnotherTool;
        hint.lock_file = std::move(lock);
      }
    }
    if (e.failure == FailureClass::kConflict) {
      e.conflicted_files = unmerged_files(git);
      hint.conflicted_files = e.conflicted_files;
    }
    e.hint = hint_text(e.failure, hint);
  } else if (std::holds_alternative<sync::Timeout>(git_error)) {
    e.time_limit = limit;
    e.text = what + " took longer than " + limit_text(limit);
    e.headline = "could not pull " + remote + ": " + e.text + " and was stopped";
  } else if (std::holds_alternative<sync::SpawnFailed>(git_error)) {
    e.text = "git could not be started";
    e.headline = "could not pull " + remote + ": git could not be started for " + what +
                 " (is git on PATH?)";
  } else {
    e.text = sync::reason_text(git_error);
    e.headline = "could not pull " + remote + ": " + what + " failed: " + e.text;
  }
  return e;
}

int exit_status_of_stop(const Session& session) {
  return session.stop_exit_status ? session.stop_exit_status() : 128 + 2;
}

// What the command looks at before and during the pull.
struct PullWatch {
  std::optional<sync::PullStep> step;
  std::chrono::seconds limit{0};
  bool aborted_rebase = false;
  bool stash_step_seen = false;
  std::optional<std::string> head_before;
  std::optional<std::string> stash_before;
  std::optional<std::error_code> saved;
};

std::optional<StashEntry> new_stash_entry(const GitQuery& git, const PullWatch& watch) {
  if (!watch.stash_step_seen) return std::nullopt;
  const std::optional<std::string> after = git.commit_of("refs/stash");
  if (!after || after == watch.stash_before) return std::nullopt;
  StashEntry entry{"stash@{0}", *after, after->substr(0, 12)};
  if (std::optional<std::string> short_id = git.value({"rev-parse", "--short", *after})) {
    entry.short_commit = std::move(*short_id);
  }
  return entry;
}

}  // namespace

int run_pull(const Pull& pull, std::ostream& out, std::ostream& err, const Session& session) {
  // What the person typed, as the OS names it (Windows: UTF-16, not the
  // UTF-8 bytes taken one by one).
  const fs::path work_tree = platform::path_from_utf8(pull.work_tree);
  std::error_code ec;
  const fs::file_status st = fs::status(work_tree, ec);
  if (st.type() == fs::file_type::none) {
    print_usage_error(err, "work tree " + quote_bytes(pull.work_tree) +
                               " cannot be examined: " + io_error_display_text(ec));
    return kExitUsage;
  }
  if (!fs::exists(st)) {
    print_usage_error(err, "work tree " + quote_bytes(pull.work_tree) + " does not exist");
    return kExitUsage;
  }
  if (!fs::is_directory(st)) {
    print_usage_error(err, "work tree " + quote_bytes(pull.work_tree) + " is not a directory");
    return kExitUsage;
  }
  // The home is made (or found unusable, a FatalError) before anything
  // runs: a pull whose outcome cannot be stored is not started.
  const std::optional<fs::path> settings_path = usable_settings_path(err);
  if (!settings_path) return kExitUsage;
  const std::string settings_file = platform::path_to_utf8_lossy(*settings_path);

  Report report;
  report.work_tree = pull.work_tree;
  report.work_tree_word = shell_word(pull.work_tree);
  report.settings_file = settings_file;
  const GitQuery git(platform::path_to_utf8_lossy(work_tree), session.stop);
  const auto finish = [&](int status) {
    if (pull.json) {
      out << json_text(to_json(report)) << '\n';
    } else {
      print_text(report, out, err);
    }
    return status;
  };
  const auto stopped = [&](std::optional<sync::PullStep> step) {
    report.outcome = "stopped";
    Report::Error e;
    e.kind = "cancelled";
    e.step = step;
    e.text = step ? "stopped during " + step_phrase(*step) : std::string("stopped before the pull");
    e.headline = e.text + "; nothing was recorded";
    report.error = std::move(e);
    return finish(exit_status_of_stop(session));
  };

  if (pull.branch) {
    report.branch = *pull.branch;
  } else {
    Result<std::string, BranchUnknown> found = current_branch(work_tree, git);
    if (!found) {
      if (found.error().cancelled) return stopped(std::nullopt);
      report.outcome = "failed";
      Report::Error e;
      e.kind = found.error().kind;
      e.headline = found.error().headline;
      e.git_lines = found.error().git_lines;
      e.text = e.headline;
      for (const std::string& line : e.git_lines) e.text += "\n" + line;
      report.error = std::move(e);
      return finish(kExitPullFailed);
    }
    report.branch = std::move(found).value();
  }

  PullWatch watch;
  std::unique_ptr<ProgressLine> progress;
  if (session.progress && !pull.json) progress = std::make_unique<ProgressLine>(err);
  sync::PullObserver observer;
  observer.step_started = [&](sync::PullStep step, std::chrono::seconds limit) {
    watch.step = step;
    watch.limit = limit;
    if (progress) progress->show(std::string(sync::to_text(step)));
    if (step == sync::PullStep::kAbortRebase) watch.aborted_rebase = true;
    if (step == sync::PullStep::kStash) {
      // After the abort of a stopped rebase, so that HEAD is the branch's
      // own commit again.
      watch.stash_step_seen = true;
      watch.head_before = git.commit_of("HEAD");
      watch.stash_before = git.commit_of("refs/stash");
    }
  };
  observer.recorded = [&watch](std::error_code saved) { watch.saved = saved; };

  const sync::PullResult result =
      sync::pull_branch(report.branch, work_tree, session.stop, observer);
  progress.reset();

  report.facts.aborted_rebase = watch.aborted_rebase;
  const bool cancelled =
      !result && std::holds_alternative<sync::GitError>(result.error()) &&
      std::holds_alternative<sync::Cancelled>(std::get<sync::GitError>(result.error()));
  // The queries after the pull run even after a stop: they read a ref or
  // two at once, and the person must learn where the local changes went.
  const GitQuery after(git.tree(), std::stop_token());
  report.facts.stash = new_stash_entry(after, watch);
  if (cancelled) return stopped(watch.step);
  if (watch.saved) {
    report.recorded = !*watch.saved;
    if (*watch.saved) report.record_error = io_error_display_text(*watch.saved);
  }
  if (result) {
    const std::string tracking = "refs/remotes/origin/" + report.branch;
    report.facts.fetched =
        after.count(watch.head_before ? *watch.head_before + ".." + tracking : tracking);
    report.facts.ahead = after.count(tracking + "..HEAD");
    report.outcome = report.facts.fetched && *report.facts.fetched > 0 ? "updated" : "up-to-date";
    return finish(report.record_error ? kExitNotRecorded : kExitOk);
  }
  report.outcome = "failed";
  report.error = describe_failure(result.error(), watch.step, watch.limit, report, after);
  return finish(kExitPullFailed);
}

}  // namespace zem::cli
