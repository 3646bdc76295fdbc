// Hostile settings files: whatever settings.json holds, a load gives the
// default record (or the stored one, for a file the reader accepts) without
// crashing, a save follows the store's rules, and nothing else on disk
// changes.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hardening/hostile_settings_testing.h"

namespace zem::settings_store::hostile {
namespace {

struct HostileFile {
  std::string name;
  std::string bytes;
  // The reader takes it for a JSON object (whose "sync" is kStoredSync
  // unless `stored` says otherwise).
  bool object;
  // Its "sync" decodes to stored_record().
  bool stored = object;
};

std::vector<HostileFile> hostile_files() {
  const std::string sync(kStoredSync);
  const auto with_member = [&sync](std::string_view value) {
    return "{" + sync + ", \"x\": " + std::string(value) + "}";
  };
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The top-level object is one level; the limit counts it.
  const std::size_t limit = internal::kMaxJsonDepth;
  std::string big(10 * 1024 * 1024, 'x');
  big.replace(1000, 6, "\xC3\xA9\\n\\\"");
  const std::string digits(399, '7');
  const std::string nul(1, '\0');
  return {
      {"nesting at the limit", with_member(arrays(limit - 1)), true},
      {"nesting one level beyond the limit", with_member(arrays(limit)), false},
      {"nesting a million levels deep", with_member(arrays(1'000'000)), false},
      {"nesting a million levels deep, unclosed", with_member(std::string(1'000'000, '{')), false},
      {"10 MiB string", with_member("\"" + big + "\""), true},
      {"10 MiB string, unterminated", with_member("\"" + big), false},
      {"400-digit integer", with_member("1" + digits), true},
      {"400-digit negative integer", with_member("-1" + digits), true},
      {"400-digit counter in the record", "{\"sync\": {\"recovered_aborts\": 1" + digits + "}}",
       true, false},
      {"400-digit fraction", with_member("0." + digits + "1"), true},
      {"400-digit exponent", with_member("1e0" + digits), true},
      {"100000-digit integer", with_member(std::string(100'000, '9')), true},
      {"invalid UTF-8 in a string", with_member("\"\xC3\x28\""), false},
      {"overlong UTF-8 in a string", with_member("\"\xC0\xAF\""), false},
      {"UTF-8 of a surrogate in a string", with_member("\"\xED\xA0\x80\""), false},
      {"truncated UTF-8 at the end of a string", with_member("\"a\xE2\x82\""), false},
      {"invalid UTF-8 in a member name", "{\"\xFF\": 1, " + sync + "}", false},
      {"invalid UTF-8 before the object", "\xFF{" + sync + "}", false},
      {"invalid UTF-8 between members", "{" + sync + ",\x80 \"x\": 1}", false},
      {"invalid UTF-8 after the object", "{" + sync + "}\xFE", false},
      {"lone high surrogate escape", with_member(R"("\ud800")"), true},
      {"lone low surrogate escape", with_member(R"("\udc00")"), true},
      {"high surrogate escape before a letter", with_member(R"("\ud800\u0041")"), true},
      {"two high surrogate escapes", with_member(R"("\ud800\ud800")"), true},
      {"lone surrogate escape in a member name", "{\"\\udfff\": 1, " + sync + "}", true},
      {"lone surrogate escape in the record",
       R"({"sync": {"state": "enabled", "last_failure_reason": "\ud800"}})", true, false},
      {"surrogate pair escape", with_member(R"("\ud83d\ude00")"), true},
      {"NUL byte in a string", with_member("\"a" + nul + "b\""), false},
      {"NUL byte after the object", "{" + sync + "}" + nul, false},
      {"NUL byte before the object", nul + "{" + sync + "}", false},
      {"NUL escape in a string", with_member(R"("a\u0000b")"), true},
      {"byte-order mark inside the object", "{\xEF\xBB\xBF" + sync + "}", false},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{" + sync + "}", false},
      {"only white space", " \t\r\n", false},
      {"empty file", "", false},
  };
}

TEST_F(HostileSettingsTest, FilesAreReadSafelyAndSavedByTheRules) {
  for (const HostileFile& c : hostile_files()) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.bytes);
    const Snapshot before = snapshot(home());

    EXPECT_EQ(load_sync_settings(), c.stored ? stored_record() : SyncSettings{});
    EXPECT_EQ(snapshot(home()), before) << "a load changes nothing";

    ASSERT_FALSE(save_sync_settings(saved_record()));
    EXPECT_EQ(snapshot(home()),
              expected_after(before, {"settings.json", "settings.json.bad", "settings.json.lock"}))
        << "a save changes nothing but settings.json, settings.json.bad and the lock file";
    const Json saved = expect_saved_document();
    if (c.object) {
      // Every other member keeps its value and place, as the reader sees the
      // original.
      EXPECT_TRUE(other_members(read_file(file())) == other_members(c.bytes))
          << "the other members changed";
      EXPECT_FALSE(fs::exists(bad_copy())) << "an object is saved without a copy";
    } else {
      EXPECT_EQ(saved.size(), 1U) << "the file is replaced by \"sync\" alone";
      if (c.bytes.empty()) {
        EXPECT_FALSE(fs::exists(bad_copy())) << "an empty file holds nothing to keep";
      } else {
        EXPECT_TRUE(read_file(bad_copy()) == c.bytes) << "settings.json.bad holds other bytes";
      }
    }
    EXPECT_EQ(load_sync_settings(), saved_record());

    fs::remove(file());
    fs::remove(bad_copy());
  }
}

TEST_F(HostileSettingsTest, DirectoryInPlaceOfTheFile) {
  fs::create_directory(file());
  write_file(file() / "inside", "{}");
  const Snapshot before = snapshot(home());

  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_EQ(snapshot(home()), before);
  // The write cannot replace a directory; a failed save leaves everything as
  // it was, temporary file included (the lock file stays, as after every
  // save).
  EXPECT_TRUE(save_sync_settings(saved_record()));
  EXPECT_EQ(snapshot(home()), expected_after(before, {"settings.json.lock"}));
  EXPECT_TRUE(fs::is_regular_file(home() / "settings.json.lock"));
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

// Larger than the store reads (64 MiB): a load ignores it without reading
// it all, and a save moves it aside whole instead of replacing it unseen.
TEST_F(HostileSettingsTest, FileTooLargeToRead) {
  std::string bytes = "{\"keep\": \"";
  bytes.append(std::size_t{65} * 1024 * 1024, 'x');
  bytes += "\"}";
  write_file(file(), bytes);

  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_FALSE(fs::exists(bad_copy()));

  EXPECT_FALSE(save_sync_settings(saved_record()));
  EXPECT_EQ(expect_saved_document().size(), 1U);
  EXPECT_TRUE(read_file(bad_copy()) == bytes) << "settings.json.bad holds other bytes";
}

}  // namespace
}  // namespace zem::settings_store::hostile
