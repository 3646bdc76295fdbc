/*
 * Turns what git printed and what a pull did into plain words for a person. A failed step's
 * standard error goes to classify_failure, which sorts it by substring search; the class then
 * picks the text in hint_text, filled in from HintFacts. summary_lines words the outcome of a pull
 * from its PullFacts instead. The functions share no state and work on their arguments alone. The
 * markers are git's English messages, so a fully translated one ends as kOther.
 */
#include "zem-sync/pull_report.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem::cli {
namespace {

bool holds_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (const std::string_view marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// What git writes when the remote wanted credentials it could not ask for,
// or refused the ones it got.
bool is_authentication(std::string_view text) {
  return holds_any(
      text, {"Authentication failed", "could not read Username", "could not read Password",
             "terminal prompts disabled", "Permission denied (publickey",
             "Host key verification failed", "HTTP Basic: Access denied",
             "The requested URL returned error: 401", "The requested URL returned error: 403"});
}

bool is_unreachable(std::string_view text) {
  // Some of these markers are broad: "unable to access" also stands in the line git prints for a
  // 401 or 403. classify_failure therefore asks is_authentication before this one.
  return holds_any(
      text, {"Could not resolve host", "Connection refused", "Connection timed out",
             "Network is unreachable", "No route to host", "unable to access",
             "does not appear to be a git repository", "Could not read from remote repository",
             "Repository not found", "The requested URL returned error: 404"});
}

bool is_left_by_another_tool(std::string_view text) {
  return holds_any(text, {".lock': File exists", "another git process seems to be running",
                          "You have not concluded your merge", "MERGE_HEAD exists",
                          "in the middle of an am session", "is already in progress",
                          "already a rebase-merge directory", "already a rebase-apply directory"});
}

bool is_conflict(std::string_view text) {
  return holds_any(text, {"could not apply", "CONFLICT (", "Resolve all conflicts manually"});
}

std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string file_list(const std::vector<std::string>& files) {
  constexpr std::size_t kShown = 3;
  std::string out;
  for (std::size_t i = 0; i < files.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += files[i];
  }
  // Five files a to e give "a, b, c and 2 more"; three give "a, b, c" with no tail, and an empty
  // list gives an empty text.
  if (files.size() > kShown) out += " and " + std::to_string(files.size() - kShown) + " more";
  return out;
}

bool is_plain_shell_char(char c) noexcept {
  // Where char is signed, a byte such as 0xC3 is negative and would fail the comparison with 0x80
  // without this cast.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // text outside ASCII means nothing to a shell
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_-./,:@%+=").find(c) != std::string_view::npos;
}

}  // namespace

std::string_view to_json_name(FailureClass failure) noexcept {
  switch (failure) {
    case FailureClass::kOther:
      return "other";
    case FailureClass::kAuthentication:
      return "authentication";
    case FailureClass::kUnreachable:
      return "unreachable";
    case FailureClass::kMissingBranch:
      return "missing-branch";
    case FailureClass::kConflict:
      return "conflict";
    case FailureClass::kLeftByAnotherTool:
      return "left-by-another-tool";
  }
  return "other";
}

FailureClass classify_failure(sync::PullStep step, std::string_view git_stderr) {
  if (step == sync::PullStep::kFetch) {
    // git says "Could not read from remote repository" after an
    // authentication failure over SSH too: the cause comes first.
    if (git_stderr.find("couldn't find remote ref") != std::string_view::npos) {
      return FailureClass::kMissingBranch;
    }
    if (is_authentication(git_stderr)) return FailureClass::kAuthentication;
    if (is_left_by_another_tool(git_stderr)) return FailureClass::kLeftByAnotherTool;
    if (is_unreachable(git_stderr)) return FailureClass::kUnreachable;
    return FailureClass::kOther;
  }
  if (step == sync::PullStep::kRebase) {
    if (is_left_by_another_tool(git_stderr)) return FailureClass::kLeftByAnotherTool;
    if (is_conflict(git_stderr)) return FailureClass::kConflict;
  }
  // A rebase error without a known marker ends here, and so does a step other than the fetch and
  // the rebase, whatever its text.
  return FailureClass::kOther;
}

std::optional<std::string> lock_file_in(std::string_view git_stderr) {
  constexpr std::string_view kBefore = "Unable to create '";
  constexpr std::string_view kAfter = "': File exists";
  // Just the first match is looked at. As the search for the end wants the whole "': File exists",
  // an apostrophe inside the path does not cut it short.
  const std::size_t begin = git_stderr.find(kBefore);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t path = begin + kBefore.size();
  const std::size_t end = git_stderr.find(kAfter, path);
  // A line break between the two marks means that the first message failed for another reason,
  // such as "Permission denied", and that the end found belongs to a later line. Joining them
  // would give a false path.
  if (end == std::string_view::npos ||
      git_stderr.substr(path, end - path).find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(git_stderr.substr(path, end - path));
}

std::string shell_word(std::string_view text) {
  // An empty text is not plain: it passes on to the double quotes and comes out as "", since
  // without quotes the word would vanish from the command.
  bool plain = !text.empty();
  for (const char c : text) plain = plain && is_plain_shell_char(c);
  if (plain) return std::string(text);
  // Double quotes serve the most shells (cmd.exe too) where they keep the
  // text as it is: no character that a POSIX shell expands or escapes there.
  bool double_quotable = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside double quotes, " ends the word, $ and ` start an expansion, and ! recalls history in
    // an interactive bash.
    if (c == '"' || c == '$' || c == '`' || c == '!' || c == '\n') double_quotable = false;
    // A backslash before the closing quote would escape it, and of two in a row a POSIX shell
    // keeps one. A single one before an ordinary character stays, so C:\my repo becomes "C:\my
    // repo".
    if (c == '\\' && (i + 1 == text.size() || text[i + 1] == '\\')) double_quotable = false;
  }
  if (double_quotable) return "\"" + std::string(text) + "\"";
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // No escape works inside single quotes, so the quoting closes, an escaped quote follows and
      // the quoting opens again: it's $5 becomes 'it'\''s $5'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string hint_text(FailureClass failure, const HintFacts& facts) {
  // This word already went through shell_word and goes into the commands as it is; quoting it
  // again would spoil it. branch and lock_file arrive raw and are quoted here.
  const std::string& wt = facts.work_tree_word;
  switch (failure) {
    case FailureClass::kOther:
      return {};
    case FailureClass::kAuthentication:
      return "origin wants credentials that git cannot ask for here: set up a credential helper "
             "or an SSH key for it (git -C " +
             wt + " remote get-url origin shows its address)";
    case FailureClass::kUnreachable:
      return "origin could not be reached, or has no repository there: check the network and "
             "its address (git -C " +
             wt + " remote get-url origin)";
    case FailureClass::kMissingBranch:
      return "origin has no branch " + shell_word(facts.branch) +
             ": name the one to pull with --branch (git -C " + wt +
             " ls-remote --heads origin lists them)";
    case FailureClass::kConflict: {
      std::string where =
          facts.conflicted_files.empty()
              ? std::string("the rebase stopped on a conflict")
              : "the rebase stopped on a conflict in " + file_list(facts.conflicted_files);
      return where + ": resolve it and run git -C " + wt +
             " rebase --continue, or leave it to the next pull, which aborts the rebase and "
             "tries again";
    }
    case FailureClass::kLeftByAnotherTool:
      // The lock path decides between two texts for the same class: a running or dead git command
      // with it, an unfinished operation without it.
      if (facts.lock_file) {
        return "another git command is running in " + wt +
               ", or one ended without removing its lock file: once none runs there, remove " +
               shell_word(*facts.lock_file);
      }
      return "another tool left a merge, am, cherry-pick or rebase unfinished in " + wt +
             ": finish or abort it there (git -C " + wt + " status tells which)";
  }
  return {};
}

std::vector<std::string> summary_lines(const PullFacts& facts, std::string_view branch,
                                       std::string_view work_tree_word, bool succeeded) {
  const std::string wt(work_tree_word);
  const std::string remote = "origin/" + std::string(branch);
  std::vector<std::string> lines;
  // The abort and the stash are told after a failure too, because the person may want those
  // commits or changes back either way.
  if (facts.aborted_rebase) {
    lines.push_back(
        "aborted the rebase that was in progress first; git's reflog still has its "
        "commits (git -C " +
        wt + " reflog)");
  }
  if (facts.stash) {
    lines.push_back("local changes are in the stash as " + facts.stash->name + " (" +
                    facts.stash->short_commit + "), not applied back; to get them back: git -C " +
                    wt + " stash pop");
  }
  if (!succeeded) return lines;
  if (!facts.fetched || !facts.ahead) {
    lines.push_back("up to date with " + remote);
  } else if (*facts.fetched == 0) {
    std::string line = "already up to date with " + remote;
    if (*facts.ahead > 0) {
      line +=
          "; " + count_of(*facts.ahead, "local commit is", "local commits are") + " ahead of it";
    }
    lines.push_back(std::move(line));
  } else {
    std::string line = count_of(*facts.fetched, "commit", "commits") + " came from " + remote;
    // With 3 fetched and 1 ahead on main this reads "3 commits came from origin/main; 1 local
    // commit was replayed on top".
    if (*facts.ahead > 0) {
      line += "; " + count_of(*facts.ahead, "local commit was", "local commits were") +
              " replayed on top";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string step_phrase(sync::PullStep step) {
  if (step == sync::PullStep::kWaitForLock) return "the wait for another pull of the repository";
  return "the " + std::string(sync::to_text(step));
}

std::string limit_text(std::chrono::seconds limit) {
  const std::int64_t s = limit.count();
  if (s < 60) return std::to_string(s) + " s";
  // Minutes are the largest unit, so 3600 s reads "60 min".
  std::string text = std::to_string(s / 60) + " min";
  if (s % 60 != 0) text += " " + std::to_string(s % 60) + " s";
  return text;
}

}  // namespace zem::cli
