#include "zem/settings_store/settings_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/settings_store/json_reader.h"
#include "common/sync_fixtures.h"
#include "settings_store/sync_settings_testing.h"

namespace zem::settings_store {
namespace {

namespace fs = std::filesystem;
using internal::kMaxJsonBytes;
using zem::testing::HomeGuard;
using zem::testing::TempDir;

// The default record as a saved file shows it, at member level.
constexpr std::string_view kDefaultSync =
    "{\n"
    "    \"state\": \"unset\",\n"
    "    \"remote_url\": null,\n"
    "    \"last_prompted_ts\": null,\n"
    "    \"remind_after_ts\": null,\n"
    "    \"acked_ts\": null,\n"
    "    \"consecutive_failures\": 0,\n"
    "    \"recovered_aborts\": 0,\n"
    "    \"last_failure_ts\": null,\n"
    "    \"last_failure_reason\": null,\n"
    "    \"next_retry_after_ts\": null\n"
    "  }";

// The whole file that a save of the default record gives when there is no other member to keep.
// kDefaultSync has no indent before its first brace, because that follows the name on the same
// line, while its last brace carries the two spaces of member level.
std::string only_default_sync() { return "{\n  \"sync\": " + std::string(kDefaultSync) + "\n}"; }

// A record other than the default: a reader that wrongly accepts a file
// shows up as a non-default load.
constexpr std::string_view kEnabledSync = R"({"state": "enabled"})";

// Each test runs with ZEM_HOME pointing at its own empty directory.
class SettingsFileTest : public ::testing::Test {
 protected:
  fs::path home() const { return tmp_.path(); }
  fs::path file() const { return home() / "settings.json"; }
  fs::path bad_copy() const { return home() / "settings.json.bad"; }

  static void write(const fs::path& path, std::string_view bytes) {
    zem::testing::write_file(path, bytes);
  }
  static std::string read(const fs::path& path) {
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    return zem::testing::read_file(path);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; callers compare whole lists, so the names have to
    // be sorted.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these members matters. The lock is taken before ZEM_HOME changes, and tmp_ has to
  // exist before guard_ takes its path. Destruction runs backwards: the guard goes first, then the
  // directory, and the lock is released last, so no other holder of the lock sees ZEM_HOME at a
  // removed directory.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  TempDir tmp_;
  HomeGuard guard_{tmp_.path()};
};

TEST_F(SettingsFileTest, NoFile) {
  const TempDir outer;
  const fs::path missing = outer.path() / "new" / "home";
  const HomeGuard guard(missing);
  EXPECT_EQ(settings_path(), missing / "settings.json");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(fs::is_directory(missing));
  // An empty directory also means no settings.json.lock: that file appears with a save, not with a
  // load.
  EXPECT_TRUE(fs::is_empty(missing)) << "a load creates no file";

  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(missing / "settings.json"), only_default_sync());
}

TEST_F(SettingsFileTest, GoldenLayoutKeepsOtherMembersInPlace) {
  // "sync" stands in the middle as null, so the save has to replace the value without moving the
  // member. 1.50 would lose its zero if it passed through a double, and the empty object and array
  // must stay on one line.
  write(file(),
        R"({"before": 1.50, "ten": 10, "e": {"o": {}, "a": []}, "sync": null, "after": ["x"]})");
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"before\": 1.50,\n"
            "  \"ten\": 10,\n"
            "  \"e\": {\n"
            "    \"o\": {},\n"
            "    \"a\": []\n"
            "  },\n"
            "  \"sync\": " +
                std::string(kDefaultSync) +
                ",\n"
                "  \"after\": [\n"
                "    \"x\"\n"
                "  ]\n"
                "}");
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsFileTest, StringEscapes) {
  SyncSettings record;
  record.remote_url = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80";
  ASSERT_FALSE(save_sync_settings(record));
  const std::string text = read(file());
  EXPECT_NE(text.find(R"("remote_url": "q\" b\\ \b\t\n\f\r \u0001\u001f)"
                      "\x7f / \xC3\xA9 \xF0\x9F\x98\x80\",\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(load_sync_settings(), record);
}

TEST_F(SettingsFileTest, FullRecordRoundTrips) {
  // The values line up with the members as kDefaultSync lists them. The empty remote_url must not
  // come back as null, 4294967295 is the largest 32-bit count, and "a", "b" and "c" show that the
  // time members take text that is no time.
  const SyncSettings record{SyncState::kFailing,
                            "",
                            "a",
                            "b",
                            "c",
                            4294967295U,
                            3,
                            "2025-03-01T08:05:09Z",
                            "remote-404",
                            "2025-03-01T08:10:09Z"};
  ASSERT_FALSE(save_sync_settings(record));
  EXPECT_EQ(load_sync_settings(), record);
}

TEST_F(SettingsFileTest, SaveRewritesOnlySync) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string sync(kDefaultSync);
  const std::vector<Case> cases = {
      // "sync" is appended after the other members.
      {R"({"a": 1})", "{\n  \"a\": 1,\n  \"sync\": " + sync + "\n}"},
      // An undecodable "sync" and members unknown to the record go; unknown
      // top-level members stay.
      {R"({"sync": {"state": "Enabled", "extra": 1}, "z": true})",
       "{\n  \"sync\": " + sync + ",\n  \"z\": true\n}"},
      // A name given twice is kept once, at its first place, with the later
      // value; at every level.
      {R"({"a": 1, "sync": [], "a": {"k": 1, "m": 0, "k": 2}})",
       "{\n  \"a\": {\n    \"k\": 2,\n    \"m\": 0\n  },\n  \"sync\": " + sync + "\n}"},
      {R"({"sync": 1, "sync": null})", "{\n  \"sync\": " + sync + "\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    write(file(), c.before);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_FALSE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(file()), c.after);
    EXPECT_FALSE(fs::exists(bad_copy())) << "a JSON object is never copied";
  }
}

// Every member other than "sync" comes back with exactly its value: numbers
// as written, strings with their characters (a lone surrogate escape kept as
// an escape), only the layout's own escapes changed.
TEST_F(SettingsFileTest, SaveKeepsEveryOtherValueExactly) {
  struct Case {
    std::string_view written;
    std::string_view saved;
  };
  const std::vector<Case> cases = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"18446744073709551616", "18446744073709551616"},
      {"1e400", "1e400"},
      {"-1E-400", "-1E-400"},
      {"1.50", "1.50"},
      {"1E+2", "1E+2"},
      {"-0", "-0"},
      {"0.000000000000000000000000000001", "0.000000000000000000000000000001"},
      {"3.141592653589793238462643383279", "3.141592653589793238462643383279"},
      {R"("\ud800")", R"("\ud800")"},
      {R"("\uDBFF")", R"("\udbff")"},
      {R"("\udc00\ud800")", R"("\udc00\ud800")"},
      {R"("a\ud800\ud83d\ude00b")",
       "\"a\\ud800\xF0\x9F\x98\x80"
       "b\""},
      {R"({"\ud800": ["\udfff"]})", "{\n    \"\\ud800\": [\n      \"\\udfff\"\n    ]\n  }"},
      {R"("\u00e9\/\u0041\"\\")", "\"\xC3\xA9/A\\\"\\\\\""},
      {R"("\b\f\n\r\t\u0000\u001F\u007f")", "\"\\b\\f\\n\\r\\t\\u0000\\u001f\x7f\""},
      {"\"\xE2\x80\xA8 \xF4\x8F\xBF\xBF\"", "\"\xE2\x80\xA8 \xF4\x8F\xBF\xBF\""},
      {"[1.0, -2e-0, {\"k\": 10}]", "[\n    1.0,\n    -2e-0,\n    {\n      \"k\": 10\n    }\n  ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.written));
    write(file(), "{\"keep\": \"my setting\", \"v\": " + std::string(c.written) +
                      ", \"sync\": " + std::string(kEnabledSync) + "}");
    // A file the reader refused would load as the default record with state "unset", so getting
    // enabled here proves that the value under test was accepted.
    EXPECT_EQ(load_sync_settings(), with_state(SyncState::kEnabled)) << "the file is JSON";
    ASSERT_FALSE(save_sync_settings(SyncSettings{}));
    const std::string saved = read(file());
    EXPECT_EQ(saved, "{\n  \"keep\": \"my setting\",\n  \"v\": " + std::string(c.saved) +
                         ",\n  \"sync\": " + std::string(kDefaultSync) + "\n}");
    EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    // A fixed point: the next save writes the same text.
    ASSERT_FALSE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(file()), saved);
  }
}

// What a save writes, the next load reads back: a save whose text would be
// longer than a load reads fails, and the old file stays as it was.
TEST_F(SettingsFileTest, WhatASaveWritesTheNextLoadReads) {
  const std::string start = R"({"theme": "dark", "sync": {"state": "enabled"}})";
  // A compact array nested 20 deep: each zero becomes a line of its own,
  // indented by 42 spaces.
  const auto deep = [](std::size_t zeros) {
    // "deep" is at level one, so elements of the twentieth array sit at level 21, two spaces each.
    // In the saved file a zero thus takes 45 bytes with its comma and line break, against two in
    // the compact text.
    std::string text = R"({"theme": "dark", "sync": {"state": "enabled"}, "deep": )";
    text.append(20, '[');
    for (std::size_t i = 0; i < zeros; ++i) text += i == 0 ? "0" : ",0";
    text.append(20, ']');
    return text + "}";
  };
  // The saved size with an empty reason; each byte of the reason adds one.
  write(file(), start);
  SyncSettings probe = with_state(SyncState::kFailing);
  // An unset reason would be written as null, four characters. The empty text is written as two
  // quotes that stay when the reason grows, so base plus the length of the reason is the exact
  // saved size.
  probe.last_failure_reason = "";
  ASSERT_FALSE(save_sync_settings(probe));
  const std::size_t base = read(file()).size();
  // The cases below compute kMaxJsonBytes - base in unsigned arithmetic, which would wrap to a
  // huge length if base were larger.
  ASSERT_LT(base, kMaxJsonBytes);

  struct Case {
    const char* name;
    std::string file;
    std::size_t reason_bytes;
    bool saved;
  };
  const std::size_t mib = 1024 * 1024;
  // A reason of kMaxJsonBytes - base bytes fills the file to exactly the limit and is still saved;
  // one more byte is refused. In the last case 1,600,000 zeros at 45 bytes make 72,000,000 bytes,
  // above the 67,108,864 of 64 MiB, although the compact file is well below that and loads.
  const Case cases[] = {
      {"a reason of 1 MiB", start, mib, true},
      {"a reason that makes the file as long as a load reads", start, kMaxJsonBytes - base, true},
      {"a reason one byte longer", start, kMaxJsonBytes - base + 1, false},
      {"a reason of 70 MB", start, 70'000'000, false},
      {"a compact file that grows 13 times", deep(100'000), 7, true},
      {"a compact file of 3.2 MB that would grow to 72 MB", deep(1'600'000), 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file(), c.file);
    const SyncSettings before = load_sync_settings();
    SyncSettings record = with_state(SyncState::kFailing);
    // One digit, like the 0 in the probe, so the size worked out from base still holds; a count of
    // 10 would push the case at the limit one byte over it.
    record.consecutive_failures = 3;
    record.last_failure_reason = std::string(c.reason_bytes, 'r');
    const std::error_code error = save_sync_settings(record);
    if (c.saved) {
      ASSERT_FALSE(error) << error.message();
      const std::string text = read(file());
      EXPECT_LE(text.size(), kMaxJsonBytes);
      // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both records with
      // reasons of up to 64 MiB.
      EXPECT_TRUE(load_sync_settings() == record) << "the saved record does not read back";
      const auto document = internal::JsonDocument::parse(text);
      ASSERT_TRUE(document.has_value());
      const auto theme = document->find(document->root(), "theme");
      ASSERT_TRUE(theme.has_value()) << "\"theme\" is gone";
      EXPECT_EQ(document->string(*theme), "dark");
    } else {
      EXPECT_EQ(error, std::errc::file_too_large) << error.message();
      EXPECT_NE(error.message().find("64 MiB"), std::string::npos) << error.message();
      EXPECT_TRUE(read(file()) == c.file) << "the old file changed";
      EXPECT_EQ(load_sync_settings(), before);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  }
}

// "sync" itself is still decoded by the record's rules: the file is JSON,
// but the record is not, so a load gives the default record and a save
// replaces "sync" in place, keeping the rest.
TEST_F(SettingsFileTest, RecordRulesStillApplyToSync) {
  // Each record mentions enabled, so a decoder that lets the bad part pass can give itself away.
  // Counts have to be written as plain non-negative integers up to 4294967295: 1e1 and 5.0 are
  // refused although their values are whole, and -0 although it equals zero. Half a surrogate pair
  // has no UTF-8 form.
  const std::vector<std::string_view> records = {
      R"({"state": "enabled", "consecutive_failures": 1e1})",
      R"({"state": "enabled", "consecutive_failures": 5.0})",
      R"({"state": "enabled", "recovered_aborts": 4294967296})",
      R"({"state": "enabled", "recovered_aborts": 123456789012345678901234567890})",
      R"({"state": "enabled", "recovered_aborts": -0})",
      R"({"state": "enabled", "remote_url": "\ud800"})",
      R"({"state": "enabled", "last_failure_reason": "a\udc00b"})",
      R"({"state": {"enabled\ud800": null}})",
      R"(["enabled", "\udbff"])",
  };
  for (const std::string_view record : records) {
    SCOPED_TRACE(std::string(record));
    write(file(), "{\"n\": 1e400, \"sync\": " + std::string(record) + "}");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_FALSE(save_sync_settings(with_state(SyncState::kDeclined)));
    const std::string saved = read(file());
    EXPECT_TRUE(
        saved.starts_with("{\n  \"n\": 1e400,\n  \"sync\": {\n    \"state\": \"declined\",\n"))
        << saved;
    EXPECT_FALSE(fs::exists(bad_copy()));
  }
  // Members unknown to the record are skipped whatever they hold, and the
  // record's own texts hold any character.
  write(file(),
        R"({"sync": {"x": ["\ud800", 1e400], "state": "enabled", "remote_url": "\ud83d\u0000"}})");
  EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "half a pair is no text";
  write(
      file(),
      R"({"sync": {"x": ["\ud800", 1e400], "state": "enabled", "remote_url": "\ud83d\ude00\u0000"}})");
  EXPECT_EQ(load_sync_settings(), changed([](SyncSettings& s) {
              s.state = SyncState::kEnabled;
              s.remote_url = std::string("\xF0\x9F\x98\x80", 4) + '\0';
            }));
}

TEST_F(SettingsFileTest, ObjectFilesLoad) {
  // The space around the object is made of the four characters JSON allows. Where a name is
  // repeated, the first value is declined or failing, so taking the first instead of the last
  // would change the result.
  const std::vector<std::string> texts = {
      "{\"sync\": " + std::string(kEnabledSync) + "}",
      " \t\r\n{\"sync\": {\"state\": \"enabled\"}} \t\r\n",
      R"({"sync": {"state": "declined"}, "sync": {"state": "enabled"}})",
      // A later duplicate inside the record too.
      R"({"sync": {"state": "failing", "state": "enabled"}})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write(file(), text);
    EXPECT_EQ(load_sync_settings(), with_state(SyncState::kEnabled));
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Files without a JSON object: ignored by a load, kept as settings.json.bad
// by a save, which then writes a file of its own.
TEST_F(SettingsFileTest, FilesWithoutAnObject) {
  const std::string sync(kEnabledSync);
  const std::vector<std::string> files = {
      "{\"sync\": " + sync + "}" + std::string(1, '\0') + "junk",
      "{\"sync\": " + sync + "} x",
      "{\"sync\": " + sync + "}\f",
      "{\"sync\": " + sync + "}\xC2\xA0",
      "{\"sync\": " + sync + ", \"s\": \"\xFF\"}",
      "{\"sync\": " + sync + ", \"s\": \"\xC3\"}",
      "{\"sync\": " + sync + ",}",
      "{\"sync\": " + sync,
      "{\"sync\": " + sync + " /* note */}",
      "[{\"sync\": " + sync + "}]",
      "\"text\"",
      "42",
      "null",
      " ",
      // 129 levels: the top object and 128 arrays.
      "{\"sync\": " + sync + ", \"deep\": " + nested_arrays(128) + "}",
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    write(file(), bytes);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_EQ(read(file()), bytes) << "a load changes nothing";
    ASSERT_FALSE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(file()), only_default_sync());
    EXPECT_EQ(read(bad_copy()), bytes);
  }
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"settings.json", "settings.json.bad", "settings.json.lock"}));
}

// UTF-16 little-endian with its byte order mark, as PowerShell 5.1's ">"
// writes it, of ASCII text.
std::string utf16le_with_bom(std::string_view ascii) {
  std::string bytes = "\xFF\xFE";
  for (const char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// A leading UTF-8 byte order mark is read past and kept by a save; one
// anywhere else is text as any other, and UTF-16 stays unread, but is told.
TEST_F(SettingsFileTest, ByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string sync(kEnabledSync);
  struct Case {
    std::string name;
    std::string bytes;
    bool loads_record;  // the enabled record, else the default one
    bool object;        // a save keeps the members, else it moves the file to .bad
    SettingsUnreadable why = SettingsUnreadable::kNone;
  };
  const std::vector<Case> cases = {
      {"mark and object", bom + "{\"theme\": \"dark\", \"sync\": " + sync + ", \"n\": 1}", true,
       true},
      {"mark, white space and object", bom + "\n {\"sync\": " + sync + "}", true, true},
      {"mark and not JSON", bom + "{\"sync\": " + sync + ",}", false, false},
      {"mark and array", bom + "[{\"sync\": " + sync + "}]", false, false},
      {"mark between members", "{\"sync\": " + sync + "," + bom + "\"x\": 1}", false, false},
      {"mark in a string", "{\"x\": \"" + bom + "\", \"sync\": " + sync + "}", true, true},
      {"UTF-16 with its mark", utf16le_with_bom("{\"sync\": " + sync + "}"), false, false,
       SettingsUnreadable::kUtf16},
      {"UTF-16 big-endian mark", "\xFE\xFF" + std::string("\0{\0}"), false, false,
       SettingsUnreadable::kUtf16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file(), c.bytes);
    EXPECT_EQ(load_sync_settings(),
              c.loads_record ? with_state(SyncState::kEnabled) : SyncSettings{});
    EXPECT_EQ(why_settings_unreadable(), c.why);
    SyncSettings saved = with_state(SyncState::kDeclined);
    saved.recovered_aborts = 7;
    ASSERT_FALSE(save_sync_settings(saved));
    const std::string after = read(file());
    const bool leading_mark = c.bytes.rfind(bom, 0) == 0;
    // The mark stays exactly with the object it began.
    EXPECT_EQ(after.rfind(bom, 0) == 0, c.object && leading_mark) << after;
    EXPECT_EQ(fs::exists(bad_copy()), !c.object);
    if (!c.object) {
      EXPECT_EQ(read(bad_copy()), c.bytes);
      EXPECT_EQ(after.rfind("{\n  \"sync\": {", 0), 0U) << "a new file has no mark: " << after;
    }
    if (c.name == "mark in a string") {
      EXPECT_NE(after.find("\"x\": \"" + bom + "\""), std::string::npos) << after;
    }
    EXPECT_EQ(load_sync_settings(), saved);
    EXPECT_EQ(why_settings_unreadable(), SettingsUnreadable::kNone);
    // And the next save keeps what this one wrote.
    ASSERT_FALSE(save_sync_settings(saved));
    EXPECT_EQ(read(file()), after);
    if (c.object && leading_mark) {
      // After the mark, the text a save writes for the same file without it.
      write(file(), c.bytes.substr(bom.size()));
      ASSERT_FALSE(save_sync_settings(saved));
      EXPECT_EQ(after.substr(bom.size()), read(file()));
    }
    fs::remove(file());
    fs::remove(bad_copy());
  }
  EXPECT_EQ(why_settings_unreadable(), SettingsUnreadable::kNone) << "no file";
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(file()), only_default_sync()) << "a new file has no mark";
}

TEST_F(SettingsFileTest, EmptyFileMakesNoCopy) {
  // No bytes means nothing to keep, unlike the file of a single space in FilesWithoutAnObject,
  // which is copied.
  write(file(), "");
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(file()), only_default_sync());
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsFileTest, NestingLimit) {
  // 128 levels: the top object and 127 arrays.
  const std::string deepest = nested_arrays(127);
  // Just at the limit: one array more gives the 129 levels that FilesWithoutAnObject expects to be
  // refused.
  write(file(), "{\"deep\": " + deepest + ", \"sync\": " + std::string(kEnabledSync) + "}");
  EXPECT_EQ(load_sync_settings(), with_state(SyncState::kEnabled));
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_FALSE(fs::exists(bad_copy()));
  EXPECT_EQ(read(file()).substr(0, 20), "{\n  \"deep\": [\n    [\n");

  // Far deeper than any reader should follow.
  const std::string brackets(300 * 1024, '[');
  // None of these 307,200 brackets is closed. A reader that recursed for each one without a limit
  // could run out of stack before it noticed.
  write(file(), brackets);
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(file()), only_default_sync());
  EXPECT_EQ(read(bad_copy()), brackets);
}

// Documents how parsing scales: the reader indexes member names, so this
// takes well under a second where a linear search per member takes minutes.
TEST_F(SettingsFileTest, ManyMembers) {
  constexpr int kMembers = 200000;
  std::ostringstream text;
  text << '{';
  for (int i = 0; i < kMembers; ++i) text << "\"m" << i << "\": " << i << ", ";
  // The repeated "m0" comes after all 200,000 numbered names, so the reader has to find that first
  // entry again and put "last" in its place.
  text << "\"m0\": \"last\", \"sync\": " << kEnabledSync << '}';
  write(file(), text.str());

  EXPECT_EQ(load_sync_settings(), with_state(SyncState::kEnabled));
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  const std::string saved = read(file());
  EXPECT_TRUE(saved.starts_with("{\n  \"m0\": \"last\",\n  \"m1\": 1,\n")) << saved.substr(0, 80);
  EXPECT_NE(saved.find("\n  \"m199999\": 199999,\n  \"sync\": {\n"), std::string::npos);
  // One line break per member, plus 13: one after the opening brace, one after the line that opens
  // "sync", ten for its members and one after its closing brace. The last brace ends the file
  // without one.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), kMembers + 13);
}

TEST_F(SettingsFileTest, BadCopyReplacesAnOlderOne) {
  write(bad_copy(), "older");
  write(file(), "broken");
  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(bad_copy()), "broken");
  EXPECT_EQ(read(file()), only_default_sync());
}

TEST_F(SettingsFileTest, NoCopyNoOverwrite) {
  // A directory that is not empty cannot be replaced by a file.
  fs::create_directories(bad_copy() / "occupied");
  write(file(), "broken");
  // The save has to fail here: writing settings.json without the copy would destroy the one place
  // that holds its bytes.
  EXPECT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(file()), "broken");
  EXPECT_TRUE(fs::is_directory(bad_copy() / "occupied"));
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"settings.json", "settings.json.bad", "settings.json.lock"}));
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFile) {
  write(file(), R"({"keep": 1})");
  SyncSettings invalid;
  // The byte 0xFF never occurs in UTF-8, so the record cannot be written as JSON. The save reports
  // that through its return value and not as an exception.
  invalid.last_failure_reason = "\xFF";
  EXPECT_EQ(save_sync_settings(invalid), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(read(file()), R"({"keep": 1})");
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SettingsFileTest, HomeThatIsAFile) {
  const fs::path home_file = home() / "home";
  write(home_file, R"({"sync": {"state": "enabled"}})");
  const HomeGuard guard(home_file);
  // The text in this file is a good settings object, but it stands where the home directory should
  // be, so the load must not pick it up.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  const std::error_code error = save_sync_settings(with_state(SyncState::kEnabled));
  EXPECT_TRUE(error);
  EXPECT_EQ(read(home_file), R"({"sync": {"state": "enabled"}})");
  EXPECT_EQ(entries(), std::vector<std::string>{"home"});
}

TEST_F(SettingsFileTest, SymlinkedFileStaysALink) {
  const fs::path target = home() / "real.json";
  write(target, R"({"other": 1})");
  std::error_code link_error;
  // The overload with an error code does not throw, so a system or account that may not create
  // links skips the test instead of failing it.
  fs::create_symlink(target, file(), link_error);
  if (link_error) GTEST_SKIP() << "no symbolic links here: " << link_error.message();

  ASSERT_FALSE(save_sync_settings(SyncSettings{}));
  // Renaming a new file over settings.json would replace the link itself and leave real.json with
  // the old text; the save has to write to what the link points at.
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read(target), "{\n  \"other\": 1,\n  \"sync\": " + std::string(kDefaultSync) + "\n}");
}

// The home is looked up on every access, never remembered.
TEST_F(SettingsFileTest, FollowsTheHomeOfTheMoment) {
  const SyncSettings record = changed([](SyncSettings& s) {
    s.state = SyncState::kDeclined;
    s.recovered_aborts = 4;
  });
  ASSERT_FALSE(save_sync_settings(record));
  {
    const TempDir other;
    // Declared after the directory it points at, so ZEM_HOME is put back before that directory is
    // removed. The last load then finds the first record again in the fixture's home.
    const HomeGuard guard(other.path());
    EXPECT_EQ(settings_path(), other.path() / "settings.json");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
  }
  EXPECT_EQ(load_sync_settings(), record);
}

}  // namespace
}  // namespace zem::settings_store
