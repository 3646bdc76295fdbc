// The settings reader against JSONTestSuite's parsing files (when the corpus
// is there) and on its own: what it accepts, and what it writes back.
#include "common/settings_store/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files_testing.h"
#include "settings_store/colliding_names_testing.h"

namespace zem::settings_store::internal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Kind = JsonDocument::Kind;
using zem::testing::read_file;

// The whole text as a saved file would show it, or nullopt when it is not
// JSON.
std::optional<std::string> rendered(std::string_view text) {
  const std::optional<JsonDocument> document = JsonDocument::parse(text);
  if (!document) return std::nullopt;
  std::string out;
  document->render(document->root(), 0, out);
  return out;
}

// The files of the corpus whose names begin with `prefix`, by name.
std::map<std::string, fs::path> corpus_files(std::string_view prefix) {
  std::map<std::string, fs::path> files;
  const fs::path dir = fs::path(ZEM_JSON_TEST_SUITE_DIR) / "test_parsing";
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) files.emplace(name, entry.path());
  }
  return files;
}

class JsonTestSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    if (!fs::is_directory(fs::path(ZEM_JSON_TEST_SUITE_DIR) / "test_parsing", error)) {
      GTEST_SKIP() << "JSONTestSuite not found at " << ZEM_JSON_TEST_SUITE_DIR
                   << " (set the CMake variable ZEM_JSON_TEST_SUITE_DIR)";
    }
  }
};

// Every y_ file is JSON; what a save writes of it reads back as the same
// value and is a fixed point of reading and writing. Where the library reads
// the file as well, both see the same value.
TEST_F(JsonTestSuite, AcceptsEveryYFile) {
  const auto files = corpus_files("y_");
  EXPECT_GE(files.size(), 95U);
  for (const auto& [name, path] : files) {
    SCOPED_TRACE(name);
    const std::string text = read_file(path);
    const std::optional<JsonDocument> document = JsonDocument::parse(text);
    ASSERT_TRUE(document.has_value()) << "refused";

    std::string out;
    document->render(document->root(), 0, out);
    EXPECT_EQ(rendered(out), out) << "what is written reads back as itself";

    Json library;
    try {
      library = Json::parse(text);
    } catch (const Json::exception&) {
      continue;  // beyond the library: an out-of-range number
    }
    EXPECT_EQ(document->to_json(document->root()), library);
    EXPECT_EQ(Json::parse(out), library) << out;
  }
}

TEST_F(JsonTestSuite, RefusesEveryNFile) {
  const auto files = corpus_files("n_");
  EXPECT_GE(files.size(), 180U);
  for (const auto& [name, path] : files) {
    const std::string text = read_file(path);
    EXPECT_FALSE(JsonDocument::parse(text).has_value()) << name << " was accepted";
  }
}

// What the reader does with each of the files that RFC 8259 leaves to the
// implementation, by group. Each file is listed, so that one added to the
// corpus shows up here.
TEST_F(JsonTestSuite, ImplementationDefinedFilesByGroup) {
  enum class Group {
    kBigNumber,      // accepted, the literal written back as it stands
    kLoneSurrogate,  // accepted, the escape written back (lower case)
    kInvalidUtf8,    // not JSON: not UTF-8 (UTF-16 included)
    kDeepNesting,    // not JSON: beyond the nesting limit
    kByteOrderMark,  // not JSON
  };
  struct Expected {
    Group group;
    // Accepted files: the text written back, without its layout.
    std::string_view written = {};
  };
  const std::map<std::string, Expected, std::less<>> table = {
      {"i_number_double_huge_neg_exp.json", {Group::kBigNumber, "[123.456e-789]"}},
      {"i_number_huge_exp.json", {Group::kBigNumber}},
      {"i_number_neg_int_huge_exp.json", {Group::kBigNumber, "[-1e+9999]"}},
      {"i_number_pos_double_huge_exp.json", {Group::kBigNumber, "[1.5e+9999]"}},
      {"i_number_real_neg_overflow.json", {Group::kBigNumber, "[-123123e100000]"}},
      {"i_number_real_pos_overflow.json", {Group::kBigNumber, "[123123e100000]"}},
      {"i_number_real_underflow.json", {Group::kBigNumber, "[123e-10000000]"}},
      {"i_number_too_big_neg_int.json", {Group::kBigNumber, "[-123123123123123123123123123123]"}},
      {"i_number_too_big_pos_int.json", {Group::kBigNumber, "[100000000000000000000]"}},
      {"i_number_very_big_negative_int.json",
       {Group::kBigNumber, "[-237462374673276894279832749832423479823246327846]"}},
      {"i_object_key_lone_2nd_surrogate.json", {Group::kLoneSurrogate, R"({"\udfaa":0})"}},
      {"i_string_1st_surrogate_but_2nd_missing.json", {Group::kLoneSurrogate, R"(["\udada"])"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       {Group::kLoneSurrogate, "[\"\\ud888\xE1\x88\xB4\"]"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       {Group::kLoneSurrogate, R"(["\ud800\n"])"}},
      {"i_string_incomplete_surrogate_pair.json", {Group::kLoneSurrogate, R"(["\udd1ea"])"}},
      {"i_string_incomplete_surrogates_escape_valid.json",
       {Group::kLoneSurrogate, R"(["\ud800\ud800\n"])"}},
      {"i_string_invalid_lonely_surrogate.json", {Group::kLoneSurrogate, R"(["\ud800"])"}},
      {"i_string_invalid_surrogate.json", {Group::kLoneSurrogate, R"(["\ud800abc"])"}},
      {"i_string_inverted_surrogates_U+1D11E.json", {Group::kLoneSurrogate, R"(["\udd1e\ud834"])"}},
      {"i_string_lone_second_surrogate.json", {Group::kLoneSurrogate, R"(["\udfaa"])"}},
      {"i_string_UTF-16LE_with_BOM.json", {Group::kInvalidUtf8}},
      {"i_string_UTF-8_invalid_sequence.json", {Group::kInvalidUtf8}},
      {"i_string_UTF8_surrogate_U+D800.json", {Group::kInvalidUtf8}},
      {"i_string_invalid_utf-8.json", {Group::kInvalidUtf8}},
      {"i_string_iso_latin_1.json", {Group::kInvalidUtf8}},
      {"i_string_lone_utf8_continuation_byte.json", {Group::kInvalidUtf8}},
      {"i_string_not_in_unicode_range.json", {Group::kInvalidUtf8}},
      {"i_string_overlong_sequence_2_bytes.json", {Group::kInvalidUtf8}},
      {"i_string_overlong_sequence_6_bytes.json", {Group::kInvalidUtf8}},
      {"i_string_overlong_sequence_6_bytes_null.json", {Group::kInvalidUtf8}},
      {"i_string_truncated-utf-8.json", {Group::kInvalidUtf8}},
      {"i_string_utf16BE_no_BOM.json", {Group::kInvalidUtf8}},
      {"i_string_utf16LE_no_BOM.json", {Group::kInvalidUtf8}},
      {"i_structure_500_nested_arrays.json", {Group::kDeepNesting}},
      {"i_structure_UTF-8_BOM_empty_object.json", {Group::kByteOrderMark}},
  };

  std::set<std::string> listed;
  for (const auto& [name, path] : corpus_files("i_")) {
    SCOPED_TRACE(name);
    const auto entry = table.find(name);
    if (entry == table.end()) {
      ADD_FAILURE() << "not in the table";
      continue;
    }
    listed.insert(name);
    const Expected& expected = entry->second;
    const std::string text = read_file(path);
    const std::optional<std::string> out = rendered(text);
    switch (expected.group) {
      case Group::kBigNumber:
      case Group::kLoneSurrogate: {
        ASSERT_TRUE(out.has_value()) << "refused";
        std::string compact = *out;
        std::erase_if(compact, [](char c) { return c == '\n' || c == ' '; });
        // The huge exponent is too long for the table: the file itself is
        // what comes back.
        const std::string want =
            expected.written.empty() ? std::string(text) : std::string(expected.written);
        EXPECT_EQ(compact, want);
        EXPECT_EQ(rendered(*out), *out) << "what is written reads back as itself";
        break;
      }
      case Group::kInvalidUtf8:
      case Group::kDeepNesting:
      case Group::kByteOrderMark:
        EXPECT_FALSE(out.has_value()) << "accepted";
        break;
    }
  }
  EXPECT_EQ(listed.size(), table.size()) << "a file of the table is missing from the corpus";
}

TEST(JsonDocument, NumbersForTheDecoder) {
  struct Case {
    std::string_view literal;
    Json::value_t type;
  };
  const std::vector<Case> cases = {
      {"0", Json::value_t::number_unsigned},
      {"4294967296", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"5.0", Json::value_t::number_float},
      {"1e1", Json::value_t::number_float},
      {"1E+2", Json::value_t::number_float},
      {"1e400", Json::value_t::number_float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string text(c.literal);
    const std::optional<JsonDocument> document = JsonDocument::parse(text);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->kind(document->root()), Kind::kNumber);
    EXPECT_EQ(document->number(document->root()), c.literal);
    const Json value = document->to_json(document->root());
    EXPECT_EQ(value.type(), c.type);
    if (c.type != Json::value_t::number_float || c.literal != "1e400") {
      EXPECT_EQ(value, Json::parse(c.literal));
    } else {
      EXPECT_TRUE(value.get<double>() > 1e308) << value.get<double>();
    }
  }
}

TEST(JsonDocument, StringsKeepTheirCharacters) {
  const std::string text =
      R"(["plain", "\u00e9\/\"\\", "\ud83d\ude00", "\ud800", "\uDC00\uD800", "\u0000"])";
  const std::optional<JsonDocument> document = JsonDocument::parse(text);
  ASSERT_TRUE(document.has_value());
  const auto elements = document->elements(document->root());
  ASSERT_EQ(elements.size(), 6U);
  EXPECT_EQ(document->string(elements[0]), "plain");
  EXPECT_EQ(document->string(elements[1]), "\xC3\xA9/\"\\");
  EXPECT_EQ(document->string(elements[2]), "\xF0\x9F\x98\x80");
  // The three-byte forms of the surrogates, which are not UTF-8.
  EXPECT_EQ(document->string(elements[3]), "\xED\xA0\x80");
  EXPECT_EQ(document->string(elements[4]), "\xED\xB0\x80\xED\xA0\x80");
  EXPECT_EQ(document->string(elements[5]), std::string(1, '\0'));
  EXPECT_TRUE(document->string_equals(elements[1], "\xC3\xA9/\"\\"));
  EXPECT_FALSE(document->string_equals(elements[1], "\xC3\xA9/\""));
}

// Names are compared as characters: an escape names the same member as the
// character it stands for.
TEST(JsonDocument, RepeatedNamesWrittenDifferently) {
  const std::string text = R"({"a": 1, "b": 2, "\u0061": 3, "\u00e9": 4, "é": 5})";
  const std::optional<JsonDocument> document = JsonDocument::parse(text);
  ASSERT_TRUE(document.has_value());
  const auto members = document->members(document->root());
  ASSERT_EQ(members.size(), 3U);
  EXPECT_EQ(document->string(members[0].name), "a");
  EXPECT_EQ(document->number(members[0].value), "3");
  EXPECT_EQ(document->number(members[2].value), "5");
  EXPECT_EQ(document->find(document->root(), "b"), members[1].value);
  EXPECT_EQ(document->find(document->root(), "c"), std::nullopt);
}

// Past the point where names are indexed, repeats still land on their first
// position.
TEST(JsonDocument, RepeatedNamesInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += R"("m3": "again", "\u006d39": "last", "m0": [], "new": null})";
  const std::optional<JsonDocument> document = JsonDocument::parse(text);
  ASSERT_TRUE(document.has_value());
  const auto members = document->members(document->root());
  ASSERT_EQ(members.size(), 41U);
  EXPECT_EQ(document->kind(members[0].value), Kind::kArray);
  EXPECT_EQ(document->string(members[3].value), "again");
  EXPECT_EQ(document->string(members[39].value), "last");
  EXPECT_TRUE(document->string_equals(members[40].name, "new"));
}

// Names that collide under std::hash, which every installation shares, cost
// the reader no more than any other names: the work of looking the names
// up (counted, not timed) stays a small multiple of their number, where a
// table probed by std::hash takes about n * n / 2 steps for them.
TEST(JsonDocument, CollidingNamesAreReadInLinearWork) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
  };
  constexpr std::size_t kNames = 1024;
  std::vector<std::string> ordinary;
  for (std::size_t i = 0; i < kNames; ++i) ordinary.push_back("member_" + std::to_string(i));
  const Case cases[] = {
      {"ordinary names", ordinary},
      // The table holds at most 2048 entries for them: all start at one.
      {"names whose std::hash shares its low 11 bits",
       zem::testing::names_sharing_low_hash_bits(kNames, 11)},
      {"names with one std::hash", zem::testing::names_with_one_hash(kNames)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.names.size(), kNames);
    std::string text = "{";
    for (std::size_t i = 0; i < kNames; ++i) {
      text += "\"" + c.names[i] + "\": " + std::to_string(i) + ",";
    }
    // A repeat of the first name still finds it.
    text += "\"" + c.names[0] + "\": \"again\"}";

    const std::uint64_t before = member_name_probes_for_testing();
    const std::optional<JsonDocument> document = JsonDocument::parse(text);
    const std::uint64_t probes = member_name_probes_for_testing() - before;
    ASSERT_TRUE(document.has_value());
    const auto members = document->members(document->root());
    ASSERT_EQ(members.size(), kNames);
    EXPECT_EQ(document->string(members[0].value), "again");
    EXPECT_EQ(document->string(members[kNames - 1].name), c.names[kNames - 1]);
    EXPECT_LT(probes, 8 * kNames) << probes << " probes for " << kNames << " names";
    EXPECT_GE(probes, kNames) << "every name is looked up";
  }
}

TEST(JsonDocument, Layout) {
  EXPECT_EQ(rendered(R"( {"a" : [1,{"b":{}},[]] , "c":"\t"} )"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": {}\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": \"\\t\"\n"
            "}");
  EXPECT_EQ(rendered("true"), "true");
  EXPECT_EQ(rendered("[]"), "[]");
}

TEST(JsonDocument, Limits) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(rendered(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(rendered(nested(kMaxJsonDepth + 1)).has_value());
  // A raw NUL is never JSON; the escape is a character like any other.
  EXPECT_FALSE(rendered(std::string("[\"a\0\"]", 6)).has_value());
  EXPECT_FALSE(rendered(std::string("[]\0", 3)).has_value());
  EXPECT_EQ(rendered(R"(["\u0000"])"), "[\n  \"\\u0000\"\n]");
  EXPECT_FALSE(rendered("\xEF\xBB\xBF[]").has_value());
  std::string huge(kMaxJsonBytes + 1, ' ');
  huge.front() = '1';
  EXPECT_FALSE(rendered(huge).has_value());
  huge.pop_back();
  EXPECT_TRUE(rendered(huge).has_value());
}

TEST(RenderJson, RecordLayoutAndStrictUtf8) {
  std::string out;
  render_json(Json::parse(R"({"a": [1, null], "b": {}, "c": "\u0001\ud83d\ude00"})"), 1, out);
  EXPECT_EQ(out,
            "{\n"
            "    \"a\": [\n"
            "      1,\n"
            "      null\n"
            "    ],\n"
            "    \"b\": {},\n"
            "    \"c\": \"\\u0001\xF0\x9F\x98\x80\"\n"
            "  }");
  out.clear();
  EXPECT_THROW(render_json(Json::array({"\xFF"}), 0, out), Json::exception);
}

}  // namespace
}  // namespace zem::settings_store::internal
