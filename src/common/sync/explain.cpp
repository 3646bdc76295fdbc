/*
 * Turns a failed pull into an Explanation a person can act on: a kind, a text, a headline and, for
 * many failures, a hint with a command to run. explain() takes the PullError's alternatives one
 * after another, and a git command that ended with an error goes on to explain_nonzero(), which
 * tells failures apart by phrases in git's standard error. Work or a lock file left in the
 * repository is handed further to explain_left_work(). These functions fill one Explanation,
 * partly through a Hinted that refers to it, so the order of their writes counts. The kind is
 * picked by the first test that matches, and several tests match overlapping phrases, so their
 * order is part of the logic.
 */
#include "zem/sync/explain.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/platform.h"
#include "common/support/text.h"

namespace zem::sync {
namespace {

namespace fs = std::filesystem;

// One marker found anywhere in the text is enough. The search is case-sensitive, so a marker must
// be spelled exactly as git writes it, and an empty marker would match every text.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (const std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// What git writes when the remote wanted credentials it could not ask for,
// or refused the ones it got.
bool is_authentication(std::string_view text) {
  // Has to be asked before is_unreachable(): git reports a refused HTTP request as "unable to
  // access '...': The requested URL returned error: 403", which holds a marker of both lists.
  return holds_any(
      text, {"Authentication failed", "could not read Username", "could not read Password",
             "terminal prompts disabled", "Permission denied (publickey",
             "Host key verification failed", "HTTP Basic: Access denied",
             "The requested URL returned error: 401", "The requested URL returned error: 403"});
}

// The broadest of the remote tests. "does not appear to be a git repository" also occurs in the
// message for a missing origin, so explain_nonzero() asks the narrower questions first.
bool is_unreachable(std::string_view text) {
  return holds_any(
      text, {"Could not resolve host", "Connection refused", "Connection timed out",
             "Network is unreachable", "No route to host", "unable to access",
             "does not appear to be a git repository", "Could not read from remote repository",
             "Repository not found", "The requested URL returned error: 404"});
}

// git names a remote that is not configured as if it were a path.
bool is_no_origin_remote(std::string_view text) {
  // The quoted name is what makes this narrower than is_unreachable(): where origin is configured
  // with a path that holds no repository, git puts that path between the quotes, and the text
  // counts as unreachable.
  return text.find("'origin' does not appear to be a git repository") != std::string_view::npos;
}

bool is_not_a_repository(std::string_view text) {
  return text.find("fatal: not a git repository") != std::string_view::npos;
}

// These phrases show that something is in the way, not which operation it is; explain_left_work()
// takes the operation from the summary instead.
bool is_left_by_another_tool(std::string_view text) {
  return holds_any(
      text, {".lock': File exists", "another git process seems to be running",
             "You have not concluded your merge", "MERGE_HEAD exists",
             "in the middle of an am session", "is already in progress", "'git am' is in progress",
             "already a rebase-merge directory", "already a rebase-apply directory"});
}

// Also used to rule out a lock file as the cause: a rebase that reports a conflict did get to run.
bool is_conflict(std::string_view text) {
  return holds_any(text, {"could not apply", "CONFLICT (", "Resolve all conflicts manually"});
}

// The path in git's "Unable to create '<path>': File exists.".
std::optional<std::string> lock_file_in(std::string_view git_stderr) {
  constexpr std::string_view kBefore = "Unable to create '";
  constexpr std::string_view kAfter = "': File exists";
  // For "fatal: Unable to create '/w/.git/index.lock': File exists." the result is
  // /w/.git/index.lock, in the system's form.
  const std::size_t begin = git_stderr.find(kBefore);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t path = begin + kBefore.size();
  const std::size_t end = git_stderr.find(kAfter, path);
  // A line break between the two markers means that they belong to different messages, for example
  // one file that failed with "Permission denied" and a later one that exists; the text between
  // them would be no path.
  if (end == std::string_view::npos ||
      git_stderr.substr(path, end - path).find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  // git writes "C:/..." on Windows too; a person types the system's form.
  return platform::path_to_utf8_lossy(
      platform::path_from_utf8(git_stderr.substr(path, end - path)).make_preferred());
}

std::optional<std::chrono::seconds> age_of(const std::string& file) {
  std::error_code ec;
  const fs::file_time_type made = fs::last_write_time(platform::path_from_utf8(file), ec);
  // The file may be gone by the time it is looked at. The age is then left out of the hint, and
  // the explanation goes on without it.
  if (ec) return std::nullopt;
  const auto age =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - made);
  // A file time ahead of the clock (a clock set back, or a file server's clock) gives a negative
  // age, shown as 0 s.
  return age.count() < 0 ? std::chrono::seconds(0) : age;
}

// At most three files by name, then "and N more".
std::string file_list(const std::vector<std::string>& files) { return list_of_first(files, 3); }

// Drops the escape sequences git writes for colour where the repository
// asks for them ("color.ui=always"): ESC '[' parameters, a final letter.
std::string without_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\x1b[31mred\x1b[m" becomes "red": the loop below skips the parameter bytes from 0x20 to
    // 0x3F, here "31", and stops at the final byte "m".
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) < 0x40) {
        ++j;
      }
      // A sequence cut off by the end of the text has no final byte. Its ESC is then copied like
      // other characters, and so is what follows it.
      if (j < text.size()) {
        i = j;  // the final byte
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool is_plain_shell_char(char c) noexcept {
  // char may be signed, in which case the bytes of a UTF-8 sequence are negative and would fail
  // the comparison with 0x80.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // text outside ASCII means nothing to a shell
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A backslash is not in the list, so a Windows path written with backslashes gets quoted by
  // shell_word().
  return std::string_view("_-./,:@%+=").find(c) != std::string_view::npos;
}

// Builds the hint and its command together, so that the two agree.
struct Hinted {
  // A reference: what say() writes lands in the caller's Explanation, which must outlive this
  // object.
  Explanation& e;
  // Kept unquoted. command_text() quotes it within a command and wt() within a sentence; a quoted
  // form stored here would be quoted twice.
  std::string work_tree;

  // {"status"} gives git, -C, the work tree, status. With -C the command works from whichever
  // directory the reader is in, and the arguments stay separate and unquoted.
  std::vector<std::string> git(std::initializer_list<std::string> args) const {
    std::vector<std::string> command = {"git", "-C", work_tree};
    command.insert(command.end(), args);
    return command;
  }
  // `before` + the command + `after`, and the command kept.
  void say(std::string before, std::vector<std::string> command, std::string_view after = {}) {
    // The text has to be built before the command is moved away on the next line. Hints assigned
    // to e.hint directly set no hint_command.
    e.hint = std::move(before) + command_text(command) + std::string(after);
    e.hint_command = std::move(command);
  }
  std::string wt() const { return shell_word(work_tree); }
};

// Expects e.lock_file to be settled already, since a lock file takes precedence over the operation
// in the summary.
void explain_left_work(Explanation& e, Hinted& h, const PullSummary& summary) {
  e.kind = "left-by-another-tool";
  e.recurs = true;
  if (e.lock_file) {
    e.lock_age = age_of(*e.lock_file);
    // An age of 90 seconds reads " (made 1 min 30 s ago)".
    const std::string age = e.lock_age ? " (made " + limit_text(*e.lock_age) + " ago)" : "";
    e.hint = "another git command is running in " + h.wt() +
             ", or one ended without removing its lock file" + age +
             ": once none runs there, remove " + shell_word(*e.lock_file);
    return;
  }
  std::optional<GitOperation> operation = summary.operation_in_progress;
  // A rebase counts only while the summary says that one was found and not aborted. One that has
  // been aborted since is dropped here, so that the hint does not ask for an abort with nothing
  // left to abort.
  if (operation == GitOperation::kRebase && !(summary.rebase_found && !summary.rebase_aborted)) {
    operation.reset();
  }
  // The reverse case: the summary names no operation, yet a rebase was found and is still there.
  if (!operation && summary.rebase_found && !summary.rebase_aborted) {
    operation = GitOperation::kRebase;
  }
  e.operation = operation;
  if (!operation) {
    h.say("another tool left a merge, am, cherry-pick or rebase unfinished in " + h.wt() +
              ": finish or abort it there (",
          h.git({"status"}), " tells which)");
    return;
  }
  // Each operation has its own abort command, so the hint must name the right one. Each case
  // returns, and a new GitOperation needs a case here to get a hint.
  switch (*operation) {
    case GitOperation::kMerge:
      h.say("a merge stopped on a conflict in " + h.wt() +
                ": resolve and commit it, or abort it with ",
            h.git({"merge", "--abort"}), "; pulls stop here until then");
      return;
    case GitOperation::kCherryPick:
      h.say("a cherry-pick stopped in " + h.wt() +
                ": finish it (git cherry-pick --continue) or abort it with ",
            h.git({"cherry-pick", "--abort"}), "; pulls stop here until then");
      return;
    case GitOperation::kRevert:
      h.say(
          "a revert stopped in " + h.wt() + ": finish it (git revert --continue) or abort it with ",
          h.git({"revert", "--abort"}), "; pulls stop here until then");
      return;
    case GitOperation::kAm:
      h.say("git am is applying patches in " + h.wt() +
                ": finish it (git am --continue) or abort it with ",
            h.git({"am", "--abort"}), "; pulls stop here until then");
      return;
    case GitOperation::kRebase:
      h.say("the rebase in progress in " + h.wt() +
                " could not be aborted, and every pull stops here until it ends: run ",
            h.git({"rebase", "--abort"}), " there to see why, and settle what it names");
      return;
  }
}

// The caller has already put this error's text and lines into `e`; they stay unless the stash's
// error turns out to be the real cause. May also change e.step.
void explain_nonzero(Explanation& e, Hinted& h, const Nonzero& nonzero,
                     const PullSummary& summary) {
  const std::string_view err = nonzero.stderr_text;
  // Both flags are taken before e.step can become kStash below, so the tests further down still go
  // by the step that `err` came from.
  const bool fetch = e.step == PullStep::kFetch;
  const bool rebase = e.step == PullStep::kRebase;
  e.lock_file = lock_file_in(err);
  // A lock file that kept the stash from running: the rebase then only
  // says the tree is dirty, and the stash's own error tells why.
  const auto* stash_failure =
      summary.stash_error ? std::get_if<Nonzero>(&*summary.stash_error) : nullptr;
  // Looks at the stash only where the rebase's own error names no lock file and reports no
  // conflict.
  if (rebase && !e.lock_file && stash_failure != nullptr && !is_conflict(err)) {
    std::optional<std::string> lock = lock_file_in(stash_failure->stderr_text);
    // git 2.39's stash says nothing at all when the index is locked.
    if (!lock && summary.index_lock) lock = platform::path_to_utf8_lossy(*summary.index_lock);
    if (lock) {
      // From here on the failure is told as the stash's: explain() reads e.step again for the
      // headline.
      e.step = PullStep::kStash;
      e.lock_file = std::move(lock);
      // A stash that said nothing leaves the rebase's text and lines in place, rather than an
      // empty explanation.
      if (!trim_unicode_white_space(stash_failure->stderr_text).empty()) {
        e.text = mask_url_credentials(trim_unicode_white_space(stash_failure->stderr_text));
        e.git_lines = git_lines_of(stash_failure->stderr_text);
      }
    }
  }
  // A rebase is left out because it may be this pull's own, stopped by a conflict. It has its own
  // condition below, which also asks whether it was aborted.
  const std::optional<GitOperation> other_tool =
      summary.operation_in_progress == GitOperation::kRebase ? std::nullopt
                                                             : summary.operation_in_progress;
  if (is_not_a_repository(err)) {
    e.kind = "not-a-repository";
    e.recurs = true;
    // Built without git(), because the work tree is the clone's target here and not the directory
    // to run in. URL is for the reader to fill in.
    h.say(h.wt() +
              " is not a git work tree: pull the directory that holds its .git, or clone "
              "origin there with ",
          {"git", "clone", "URL", h.work_tree});
  } else if (fetch && err.find("couldn't find remote ref") != std::string_view::npos) {
    e.kind = "missing-branch";
    e.recurs = true;
    h.say("origin has no branch " + shell_word(summary.branch) +
              ": name the one to pull with --branch (",
          h.git({"ls-remote", "--heads", "origin"}), " lists them)");
  } else if (fetch && is_no_origin_remote(err)) {
    // Tested before is_unreachable(), which matches the same message and would send the reader to
    // check the network.
    e.kind = "no-origin-remote";
    e.recurs = true;
    h.say(h.wt() + " has no remote named origin: add the one to pull from with ",
          h.git({"remote", "add", "origin", "URL"}));
  } else if (fetch && is_authentication(err)) {
    e.kind = "authentication";
    e.recurs = true;
    h.say(
        "origin wants credentials that git cannot ask for here: set up a credential helper or "
        "an SSH key for it (",
        h.git({"remote", "get-url", "origin"}), " shows its address)");
  } else if (e.lock_file || other_tool ||
             (rebase && summary.rebase_found && !summary.rebase_aborted) ||
             ((fetch || rebase) && is_left_by_another_tool(err))) {
    // Comes before the conflict branch: while an unaborted rebase or another operation is still
    // there, ending it is the first thing to do, whatever else git printed.
    explain_left_work(e, h, summary);
  } else if (fetch && is_unreachable(err)) {
    // e.recurs is not set here, unlike in the neighbouring branches: a network failure may be over
    // by the next pull.
    e.kind = "unreachable";
    h.say(
        "origin could not be reached, or has no repository there: check the network and its "
        "address (",
        h.git({"remote", "get-url", "origin"}), ")");
  } else if (rebase && is_conflict(err)) {
    e.kind = "conflict";
    e.recurs = true;
    e.conflicted_files = summary.conflicted_files;
    // With five files this reads " in a.txt, b.txt, c.txt and 2 more"; with none the sentence goes
    // on without a place.
    const std::string where =
        e.conflicted_files.empty() ? std::string() : " in " + file_list(e.conflicted_files);
    // "-X theirs" settles every conflict of lines; what stops the rebase
    // (a file changed on one side and deleted on the other) stops the next
    // pull's rebase the same way.
    h.say("the rebase stopped on a conflict" + where +
              " that the pull cannot settle, and every pull stops there until it is resolved: "
              "resolve it and run ",
          h.git({"rebase", "--continue"}));
  } else {
    // No phrase matched, so there is no hint; git's own text, set by the caller, has to explain
    // the failure.
    e.kind = "other";
  }
}

}  // namespace

// Picks the lightest form that keeps the text intact: a/b.txt stays bare, my dir becomes "my dir",
// and it's $5, whose $ rules out double quotes, becomes 'it'\''s $5'.
std::string shell_word(std::string_view text) {
  // An empty text is not plain: it must come out as "", or the argument would vanish from the
  // command.
  bool plain = !text.empty();
  for (const char c : text) plain = plain && is_plain_shell_char(c);
  if (plain) return std::string(text);
  // Double quotes serve the most shells (cmd.exe too) where they keep the
  // text as it is: no character that a POSIX shell expands or escapes there.
  bool double_quotable = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '$' || c == '`' || c == '!' || c == '\n') double_quotable = false;
    // A backslash at the end would escape the closing quote, and a POSIX shell reads two in a row
    // as one. A single one before an ordinary character stays as it is, so C:\my dir can still
    // take double quotes.
    if (c == '\\' && (i + 1 == text.size() || text[i + 1] == '\\')) double_quotable = false;
  }
  if (double_quotable) return "\"" + std::string(text) + "\"";
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string command_text(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    // An empty `out` marks the first argument reliably, since shell_word() gives at least a pair
    // of quotes.
    if (!out.empty()) out += ' ';
    out += shell_word(arg);
  }
  return out;
}

std::vector<std::string> git_lines_of(std::string_view stderr_text) {
  std::vector<std::string> lines;
  // Must stay a named local: `text` and the lines below are views into it. The lines that are kept
  // are copied into the result.
  const std::string masked = without_colour(mask_url_credentials(stderr_text));
  const std::string_view text = masked;
  for (const std::string_view line : text_lines(text)) {
    // git ends a progress line ("Rebasing (1/2)") with a bare CR, so that
    // the next one overwrites it on a terminal.
    const auto end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    // In "Rebasing (1/2)\rRebasing (2/2)\rdone\n" the first two lines are dropped and "done"
    // stays. CR LF is an ordinary line ending, and a CR that is the last byte has nothing after it
    // to overwrite the line, so both of those lines are kept.
    const bool progress = end + 1 < text.size() && text[end] == '\r' && text[end + 1] != '\n';
    if (!progress && !trim_unicode_white_space(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

// Gives a noun phrase that fits in front of "failed" or "took longer than".
std::string step_phrase(PullStep step) {
  if (step == PullStep::kWaitForLock) return "the wait for another pull of the repository";
  return "the " + std::string(to_text(step));
}

std::string limit_text(std::chrono::seconds limit) {
  const std::int64_t s = limit.count();
  // 45 gives "45 s", 120 "2 min" and 150 "2 min 30 s". Minutes are the largest unit, so two hours
  // read "120 min".
  if (s < 60) return std::to_string(s) + " s";
  std::string text = std::to_string(s / 60) + " min";
  if (s % 60 != 0) text += " " + std::to_string(s % 60) + " s";
  return text;
}

Explanation explain(const PullError& error, const PullSummary& summary) {
  Explanation e;
  e.step = summary.failed_step;
  const fs::path& tree = summary.work_tree;
  // An empty work tree becomes ".", so that sentences and commands have a directory to name. `h`
  // writes into `e`, and both are used side by side below.
  Hinted h{e, platform::path_to_utf8_lossy(tree.empty() ? fs::path(".") : tree)};
  const std::string remote = "origin/" + summary.branch;
  const std::string what = e.step ? step_phrase(*e.step) : std::string("the pull");

  if (const auto* busy = std::get_if<PullInProgress>(&error)) {
    e.kind = "pull-in-progress";
    // Set whatever step the summary holds, so that the step agrees with the time limit named in
    // the text.
    e.step = PullStep::kWaitForLock;
    e.time_limit = step_time_limit(PullStep::kWaitForLock);
    // One holder kept it that long, not the queue this pull waited behind.
    const std::string holder =
        busy->holder_pid != 0 ? "another pull (process " + std::to_string(busy->holder_pid) + ")"
                              : std::string("another pull of the repository");
    e.text = holder + " held " + platform::path_to_utf8_lossy(busy->lock_file) +
             " for longer than one pull can take (" + limit_text(*e.time_limit) + ")";
    e.headline = "could not pull " + remote + ": " + e.text;
    e.hint =
        "another pull of " + h.wt() + " is still running or stuck: once it has ended, pull again";
    return e;
  }
  if (const auto* invalid = std::get_if<InvalidBranchName>(&error)) {
    e.kind = "invalid-branch-name";
    e.recurs = true;
    // The name may hold bytes that are not UTF-8 or control characters, hence the quoting. The
    // headline repeats this text and leaves out `remote`, which carries a branch name unquoted.
    e.text = quote_bytes(invalid->branch) + " is not a valid branch name";
    e.headline = e.text;
    e.hint = "name a branch that git accepts (git check-ref-format --branch tells)";
    return e;
  }
  if (const auto* none = std::get_if<NoCurrentBranch>(&error)) {
    e.recurs = true;
    // Replaces the summary's directory before wt() or git() is used, so that the hint speaks of
    // the tree the error is about. The headline cannot name a branch, as none was found.
    h.work_tree = platform::path_to_utf8_lossy(none->work_tree);
    if (none->reason == NoCurrentBranch::Reason::kDetachedHead) {
      e.kind = "detached-head";
      e.text = "the work tree is on a detached HEAD";
      h.say("check out the branch to pull (", h.git({"switch", "BRANCH"}), "), or name it");
    } else {
      e.kind = "not-a-repository";
      e.text = h.wt() + " is not a git work tree";
      h.say("pull the directory that holds its .git, or clone origin there with ",
            {"git", "clone", "URL", h.work_tree});
    }
    e.headline = "cannot tell the work tree's branch: " + e.text;
    return e;
  }
  if (const auto* invalid = std::get_if<InvalidWorkTree>(&error)) {
    e.kind = "invalid-work-tree";
    e.recurs = true;
    e.text = quote_escaped(platform::path_to_utf8_lossy(invalid->path)) +
             " cannot be given to git exactly as it is named";
    e.headline = "could not pull " + remote + ": " + e.text;
    // Gives no command: git cannot be handed this path, so one with -C would not reach the
    // directory.
    e.hint = "rename the work tree's directory (or one above it) to a name that is valid Unicode";
    return e;
  }
  if (const auto* blocked = std::get_if<RecoveryBlocked>(&error)) {
    // Holds for the reasons below except kLiveProcess, which takes it back because that process
    // can end by itself.
    e.recurs = true;
    const std::string path = platform::path_to_utf8_lossy(blocked->path);
    const std::string detail = blocked->detail.empty() ? "" : " (" + blocked->detail + ")";
    switch (blocked->reason) {
      case RecoveryBlocked::Reason::kLockPathNotAFile:
        e.kind = "lock-path-not-a-file";
        e.text = path + ", where pulls keep their lock, is no regular file" + detail;
        e.hint = "remove " + shell_word(path) + " (pulls make it again as a file)";
        break;
      case RecoveryBlocked::Reason::kLiveProcess:
        e.kind = "live-process";
        e.recurs = false;
        e.text = "a git process of an earlier pull still runs in " + h.wt() + detail;
        e.hint = "wait for it to end, then pull again";
        break;
      case RecoveryBlocked::Reason::kForeignLock:
        e.kind = "foreign-lock";
        e.text = "the lock file " + path + " was made by no pull" + detail;
        e.hint = "once no git command runs in " + h.wt() + ", remove " + shell_word(path);
        break;
      case RecoveryBlocked::Reason::kSaveFailed:
        e.kind = "save-failed";
        e.text = "the work tree's changes could not be saved before an abort" + detail;
        // Plain git stash leaves untracked files where they are; the option saves them as well.
        h.say("save them yourself with ", h.git({"stash", "--include-untracked"}),
              ", then pull again");
        break;
      case RecoveryBlocked::Reason::kUnusableRebase:
        e.kind = "unusable-rebase";
        e.text = "the rebase directory " + path + " holds nothing to recover it from" + detail;
        h.say("look at it with ", h.git({"status"}), " and end the rebase there");
        break;
    }
    e.headline = "could not pull " + remote + ": " + e.text;
    return e;
  }

  // The other alternatives have returned by now. std::get throws if the error holds anything but a
  // GitError, so a new PullError alternative needs its own branch above.
  const auto& git_error = std::get<GitError>(error);
  if (std::holds_alternative<Cancelled>(git_error)) {
    e.kind = "cancelled";
    e.text =
        e.step ? "stopped during " + step_phrase(*e.step) : std::string("stopped before the pull");
    e.headline = e.text + "; nothing was recorded";
    return e;
  }
  if (std::holds_alternative<Timeout>(git_error)) {
    e.kind = "timeout";
    if (e.step) e.time_limit = step_time_limit(*e.step);
    e.text =
        what + " took longer than " + limit_text(e.time_limit.value_or(std::chrono::seconds(0)));
    e.headline = "could not pull " + remote + ": " + e.text + " and was stopped";
    // Only a fetch depends on the network, so only here does the hint point at origin's address.
    if (e.step == PullStep::kFetch) {
      h.say(
          "the next pull tries again; if the fetch keeps running out of time, check the network "
          "and origin's address (",
          h.git({"remote", "get-url", "origin"}), ")");
    } else {
      e.hint = "the next pull tries again (and clears what " + what + " left)";
    }
    return e;
  }
  if (const auto* failed = std::get_if<SpawnFailed>(&git_error)) {
    e.kind = "other";
    // The system's reason, where git was found but could not start (a
    // descriptor or process limit); none where no git is on PATH.
    const std::string reason =
        !failed->error || failed->error == std::errc::no_such_file_or_directory
            ? std::string()
            : io_error_display_text(failed->error);
    e.text = reason.empty() ? "git could not be started" : "git could not be started: " + reason;
    e.headline = "could not pull " + remote + ": git could not be started for " + what +
                 (reason.empty() ? " (is git on PATH?)" : ": " + reason);
    return e;
  }
  if (const auto* nonzero = std::get_if<Nonzero>(&git_error)) {
    // Set before explain_nonzero() runs, because that call may replace both fields with the
    // stash's; afterwards they would overwrite its choice.
    e.text = mask_url_credentials(trim_unicode_white_space(nonzero->stderr_text));
    e.git_lines = git_lines_of(nonzero->stderr_text);
    explain_nonzero(e, h, *nonzero, summary);
    // Not `what`, which was made from the step before explain_nonzero() could turn a rebase
    // failure into a stash failure.
    const std::string failed = e.step ? step_phrase(*e.step) : std::string("the pull");
    e.headline = "could not pull " + remote + ": " + failed + " failed";
    return e;
  }
  // Reached by the GitError alternatives that have no branch above; reason_text() puts them into
  // words, and there is no hint.
  e.kind = "other";
  e.text = reason_text(git_error);
  e.headline = "could not pull " + remote + ": " + what + " failed: " + e.text;
  return e;
}

}  // namespace zem::sync
