// The texts of a pull's report, the progress line and the suggestions for
// mistyped words, without git.
#include "zem-sync/pull_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zem-sync/cli.h"
#include "zem-sync/progress_line.h"

namespace zem::cli {
namespace {

using sync::PullStep;

TEST(SummaryLines, SayWhatThePullDid) {
  const std::optional<std::uint64_t> unknown;
  const struct {
    const char* name;
    bool aborted;
    bool stashed;
    std::optional<std::uint64_t> fetched;
    std::optional<std::uint64_t> ahead;
    bool succeeded;
    std::vector<std::string> lines;
  } cases[] = {
      {"up to date", false, false, 0, 0, true, {"already up to date with origin/main"}},
      {"local commits ahead",
       false,
       false,
       0,
       1,
       true,
       {"already up to date with origin/main; 1 local commit is ahead of it"}},
      {"commits fetched", false, false, 1, 0, true, {"1 commit came from origin/main"}},
      {"local commits replayed",
       false,
       false,
       3,
       2,
       true,
       {"3 commits came from origin/main; 2 local commits were replayed on top"}},
      {"counts unknown", false, false, unknown, 2, true, {"up to date with origin/main"}},
      {"stashed and aborted",
       true,
       true,
       2,
       1,
       true,
       {"aborted the rebase that was in progress first; git's reflog still has its commits (git "
        "-C /w reflog)",
        "local changes are in the stash as stash@{0} (0123456), not applied back; to get them "
        "back: git -C /w stash pop",
        "2 commits came from origin/main; 1 local commit was replayed on top"}},
      {"failed after the stash",
       false,
       true,
       unknown,
       unknown,
       false,
       {"local changes are in the stash as stash@{0} (0123456), not applied back; to get them "
        "back: git -C /w stash pop"}},
      {"failed", false, false, unknown, unknown, false, {}},
  };
  for (const auto& c : cases) {
    PullFacts facts;
    facts.aborted_rebase = c.aborted;
    if (c.stashed) facts.stash = StashEntry{"stash@{0}", "0123456789abcdef", "0123456"};
    facts.fetched = c.fetched;
    facts.ahead = c.ahead;
    EXPECT_EQ(summary_lines(facts, "main", "/w", c.succeeded), c.lines) << c.name;
  }
  // What the recovery changed comes first, the files both sides changed last.
  PullFacts facts;
  facts.fetched = 1;
  facts.ahead = 1;
  facts.both_sides_changed = {"a.txt", "b.txt", "c.txt", "d.txt"};
  facts.recovery_lines = {"removed the stale lock /w/.git/index.lock"};
  EXPECT_EQ(summary_lines(facts, "main", "/w", true),
            (std::vector<std::string>{
                "removed the stale lock /w/.git/index.lock",
                "1 commit came from origin/main; 1 local commit was replayed on top",
                "changed both here and on origin/main: a.txt, b.txt, c.txt and 1 more (where both "
                "changed the same lines, the local ones were kept)"}));
}

TEST(ClosestMatch, SuggestsOnlyNearWords) {
  const std::vector<std::string_view> commands = {"pull", "status", "help"};
  const std::vector<std::string_view> options = {"--branch", "--json",    "--help",
                                                 "-h",       "--version", "-V"};
  const struct {
    std::string_view word;
    const std::vector<std::string_view>& candidates;
    std::optional<std::string> match;
  } cases[] = {
      {"pul", commands, "pull"},      {"pulll", commands, "pull"},
      {"stauts", commands, "status"}, {"stat", commands, "status"},
      {"hlep", commands, "help"},     {"--brnach", options, "--branch"},
      {"--jsno", options, "--json"},  {"--verison", options, "--version"},
      {"-v", options, "-V"},          {"--HELP", options, "--help"},
      {"pu", commands, std::nullopt}, {"frobnicate", commands, std::nullopt},
      {"-x", options, std::nullopt},  {"--force", options, std::nullopt},
      {"", commands, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(closest_match(c.word, c.candidates), c.match) << c.word;
}

// The line shows the step and its seconds, is redrawn each second and
// erased with spaces, never with an escape sequence.
TEST(ProgressLine, DrawsRedrawsAndErases) {
  std::ostringstream terminal;
  {
    ProgressLine line(terminal);
    line.show("stash");
    line.show("fetch from origin");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    line.clear();
    const std::string after_clear = terminal.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(terminal.str(), after_clear) << "drawn after clear()";
  }
  const std::string shown = terminal.str();
  const std::string stash = "zem-sync: stash... 0 s";
  const std::string erase_stash = "\r" + std::string(stash.size(), ' ') + "\r";
  EXPECT_EQ(shown.rfind("\r" + stash + erase_stash + "\rzem-sync: fetch from origin... 0 s", 0), 0U)
      << shown;
  EXPECT_NE(shown.find("\rzem-sync: fetch from origin... 1 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rzem-sync: fetch from origin... 2 s"), std::string::npos) << shown;
  const std::string fetch = "zem-sync: fetch from origin... 2 s";
  EXPECT_EQ(shown.substr(shown.size() - fetch.size() - 2),
            "\r" + std::string(fetch.size(), ' ') + "\r")
      << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
}

// Cut to the terminal's width less one column, asked anew at each drawing:
// a wider window shows more, a narrower one is blanked first.
TEST(ProgressLine, FitsTheWidthItIsToldAtEachDrawing) {
  std::ostringstream terminal;
  std::atomic<int> columns{20};
  {
    ProgressLine line(terminal, [&columns] { return std::optional<int>(columns.load()); });
    line.show("fetch from origin");
    columns = 40;
    line.show("fetch from origin");
    columns = 12;
    line.show("rebase");
    line.clear();
  }
  const std::string shown = terminal.str();
  const std::string narrow = "zem-sync: fetch fro";  // 19 columns
  const std::string wide = "zem-sync: fetch from origin... 0 s";
  const std::string tiny = "zem-sync: r";  // 11 columns
  EXPECT_EQ(shown, "\r" + narrow + "\r" + std::string(19, ' ') + "\r" + "\r" + wide + "\r" +
                       std::string(11, ' ') + "\r" + "\r" + tiny + "\r" + std::string(11, ' ') +
                       "\r");
}

TEST(TextColumns, CountsColumnsNotBytes) {
  EXPECT_EQ(text_columns("stash"), 5U);
  EXPECT_EQ(text_columns("caf\xC3\xA9"), 4U);               // é: two bytes, one column
  EXPECT_EQ(text_columns("\xE6\x97\xA5\xE6\x9C\xAC"), 4U);  // two wide characters
  EXPECT_EQ(text_columns("e\xCC\x81"), 1U);                 // a combining accent
  EXPECT_EQ(fit_to_columns("\xE6\x97\xA5\xE6\x9C\xAC", 3), "\xE6\x97\xA5");
  EXPECT_EQ(fit_to_columns("caf\xC3\xA9s", 4), "caf\xC3\xA9");
  EXPECT_EQ(fit_to_columns("abc", 0), "");
}

}  // namespace
}  // namespace zem::cli
