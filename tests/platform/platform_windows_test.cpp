// Windows cases: UTF-16 names and values, program search by extension, and
// child processes (the stand-in program beside this test).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/env_testing.h"
#include "common/platform/os_windows.h"
#include "common/platform/platform.h"
#include "common/stand_in_windows_testing.h"
#include "common/support/text.h"
#include "common/support/utf16.h"
#include "common/sync_fixtures.h"
#include "platform/platform_testing.h"

namespace zem::platform {
namespace {

using namespace std::chrono_literals;
using test::collect;
using test::entries;
using test::in_seconds;
using test::read_file;
using test::reap;
using test::ScratchDir;
using test::write_file;

// The raw setter takes UTF-16 units directly, because a variable with lone surrogates has no UTF-8
// spelling that could be passed instead.
TEST(WindowsEnvironment, NotUnicodeShowsUnpairedSurrogates) {
  constexpr const char* kVar = "ZEM_PLATFORM_TEST_RAW";
  // The quote between 0xD800 and 0xDE00 keeps them from forming a pair, and 0xD83D stands last
  // with nothing to follow it, so all three are unpaired.
  ASSERT_FALSE(set_env_raw_for_testing(kVar, {'a', 0xD800, '"', 0xDE00, '\n', 0xD83D}));
  const EnvValue got = get_env(kVar);
  ASSERT_TRUE(std::holds_alternative<EnvNotUnicode>(got)) << got.index();
  EXPECT_EQ(std::get<EnvNotUnicode>(got).quoted, "\"a\\u{d800}\\\"\\u{de00}\\n\\u{d83d}\"");

  // A proper surrogate pair is one character.
  ASSERT_FALSE(set_env_raw_for_testing(kVar, {0xD83D, 0xDE00, 'x'}));
  // 0xD83D, unpaired above, now has its low half: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the
  // emoji expected below.
  const EnvValue pair = get_env(kVar);
  ASSERT_TRUE(std::holds_alternative<std::string>(pair)) << pair.index();
  EXPECT_EQ(std::get<std::string>(pair), "😀x");
  ASSERT_FALSE(unset_env(kVar));
}

TEST(WindowsPaths, UnpairedSurrogatesHaveNoExactText) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xD800b" would
  // be read as the one number 0xD800B.
  const std::filesystem::path p(
      L"dir\\a\xD800"
      L"b\xDC00");
  EXPECT_EQ(path_to_utf8(p), std::nullopt);
  // The lossy form puts one U+FFFD in place of each lone surrogate, so it suits display but cannot
  // name the path again.
  EXPECT_EQ(path_to_utf8_lossy(p), "dir\\a\uFFFDb\uFFFD");
  EXPECT_EQ(path_from_utf8("ü😀").native(), std::wstring(L"\xFC\xD83D\xDE00"));
}

// Such a name cannot reach a child exactly: no argument for it, and the
// quoted form shows the surrogates. An argument of this program keeps them,
// and names the path again.
TEST(WindowsPaths, UnpairedSurrogatesAreNoArgumentButComeBackFromOne) {
  const std::filesystem::path p(
      L"dir\\a\xD800"
      L"b\xDC00");
  EXPECT_EQ(path_as_argument(p), std::nullopt);
  EXPECT_EQ(quote_path(p), "\"dir\\\\a\\u{d800}b\\u{dc00}\"");
  // ED A0 80 and ED B0 80 are 0xD800 and 0xDC00 in the three-byte pattern of UTF-8. Strict UTF-8
  // forbids them, but here they are what carries the surrogates back into the path. This literal
  // is split for the same reason as the wide one.
  EXPECT_EQ(path_from_argument("dir\\a\xED\xA0\x80"
                               "b\xED\xB0\x80"),
            p);
  EXPECT_EQ(path_from_argument("\xC3\xBC\xF0\x9F\x98\x80").native(),
            std::wstring(L"\xFC\xD83D\xDE00"));
  EXPECT_EQ(path_as_argument(std::filesystem::path(L"caf\xE9")), "caf\xC3\xA9");
  EXPECT_TRUE(passes_exactly_as_argument("caf\xC3\xA9"));
  // A lone E9 opens a three-byte sequence that never continues, so it is not UTF-8 and has no
  // exact UTF-16 form to hand to a child.
  EXPECT_FALSE(passes_exactly_as_argument("caf\xE9"));
  EXPECT_FALSE(passes_exactly_as_argument("a\xED\xA0\x80"));
}

TEST(WindowsErrorText, TidiesTheSystemsRawTexts) {
  struct Case {
    const char* name;
    std::wstring raw;
    std::string expected;  // UTF-8
  };
  // One final full stop of several scripts goes, but a run of them stays. Removing the stop can
  // uncover more white space, which goes too: "Text\t." ends as "Text". An insert is a percent
  // sign with a number from 1 up, plus an optional format between exclamation marks; %0, %x and a
  // bare % are left alone.
  const Case cases[] = {
      {"full stop and line break", L"Access is denied.\r\n", "Access is denied"},
      {"ideographic full stop",
       L"\x30A2\x30AF\x30BB\x30B9\x304C\x62D2\x5426\x3055\x308C\x307E"
       L"\x3057\x305F\x3002\r\n",
       "アクセスが拒否されました"},
      {"fullwidth full stop and ideographic space", L"\x5B8C\x4E86\xFF0E\x3000\r\n", "完了"},
      {"halfwidth ideographic full stop", L"x\xFF61\r\n", "x"},
      {"Armenian", L"\x0561\x0589\r\n", "ա"},
      {"Arabic", L"\x0628\x06D4\r\n", "ب"},
      {"Devanagari danda", L"\x0915\x0964\r\n", "क"},
      {"Ethiopic", L"\x1200\x1362\r\n", "ሀ"},
      {"one full stop only", L"Done..\r\n", "Done.."},
      {"an ellipsis stays", L"Wait...\r\n", "Wait..."},
      {"a full stop inside stays", L"v1.2 failed\r\n", "v1.2 failed"},
      {"an insert at the start", L"%1 is not a valid Win32 application.\r\n",
       "… is not a valid Win32 application"},
      {"several inserts",
       L"The wrong diskette is in the drive. Insert %2 (Volume Serial Number: %3) into drive "
       L"%1.\r\n",
       "The wrong diskette is in the drive. Insert … (Volume Serial Number: …) into drive …"},
      {"inserts with a format and two digits", L"%1!s! and %12!d! and %99\r\n", "… and … and …"},
      {"a percent sign that is no insert", L"100% of %0 and %x and %\r\n",
       "100% of %0 and %x and %"},
      {"inner line breaks become one space", L"First line.  \r\n  Second line.\r\n",
       "First line. Second line"},
      {"white space at both ends", L"  \tText\t.\r\n\r\n", "Text"},
      {"nothing", L"\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring tidy = os::tidy_system_message(c.raw);
    // The comparison is made in UTF-8, so a mismatch prints as readable text and the result must
    // also convert without loss.
    EXPECT_EQ(utf16_to_utf8(os::to_utf16(tidy)), c.expected);
  }
}

// The texts of Windows codes, whichever category holds them: the platform's
// or the standard library's system category, which std::filesystem and
// std::system_error hand over.
TEST(WindowsErrorText, SystemMessagesAreOneLineOfUtf8InEitherCategory) {
  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,
  // ERROR_SHARING_VIOLATION, ERROR_WRONG_DISK, ERROR_INVALID_PARAMETER,
  // ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT (an insert)
  for (const int code : {2, 3, 5, 32, 34, 87, 183, 193}) {
    SCOPED_TRACE(code);
    const std::string text = io_error_display_text(os_error(code));
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    // rfind with position 0 can match only at the start, so this tests for a prefix and not for
    // the words anywhere in the text.
    EXPECT_NE(text.rfind("Unknown error", 0), 0U) << "no text for a known code";
    // Error codes of different categories never compare equal, even with the same number, so the
    // two are compared by their texts.
    const std::error_code standard(code, std::system_category());
    EXPECT_EQ(io_error_display_text(standard), text);
    EXPECT_EQ(io_error_debug_text(standard), io_error_debug_text(os_error(code)));
    EXPECT_NE(io_error_debug_text(standard).find("message: \"" + text + "\""), std::string::npos);
  }
  // 0x2FFFFFFF is 805306367 in decimal. The system has no text for it, so the fallback names the
  // number, and both categories must give the same one.
  EXPECT_EQ(io_error_display_text(os_error(0x2FFFFFFF)), "Unknown error 805306367");
  EXPECT_EQ(io_error_display_text(std::error_code(0x2FFFFFFF, std::system_category())),
            "Unknown error 805306367");
  // Other categories keep their own texts.
  EXPECT_EQ(io_error_display_text(std::make_error_code(std::errc::no_such_file_or_directory)),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The same portable conditions as the standard library's system category.
  EXPECT_EQ(os_error(5), std::errc::permission_denied);
  // Comparing with a std::errc value asks the category which portable condition the code stands
  // for. Windows code 3 differs from the number of ENOENT, so this holds only through that
  // mapping.
  EXPECT_EQ(os_error(3), std::errc::no_such_file_or_directory);
}

// Run by its own CTest entries under Wine with LANG and LC_ALL set to
// fr_FR.UTF-8 and to ja_JP.UTF-8, from which Wine takes the user's language
// (on Windows it is the account's). Wine's own texts for these codes.
TEST(WindowsErrorText, DISABLED_MessagesInTheUsersLanguage) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports wine_get_version and that of Windows does not, which tells the two apart
  // at run time.
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) {
    GTEST_SKIP() << "the language comes from the environment only under Wine";
  }
  struct Language {
    LCID lcid;
    const char* access_denied;   // 5
    const char* bad_exe_format;  // 193, with an insert
  };
  const Language languages[] = {
      {1036, "Accès refusé", "Mauvais format EXE pour …"},                    // fr-FR
      {1041, "アクセスが拒否されました", "… の EXE フォーマットが不正です"},  // ja-JP
  };
  const LCID lcid = GetUserDefaultLCID();
  const Language* language = nullptr;
  for (const Language& l : languages) {
    if (l.lcid == lcid) language = &l;
  }
  // A locale missing from the table fails the test instead of passing without having compared
  // anything.
  ASSERT_NE(language, nullptr) << "started in a locale without expected texts: " << lcid;
  for (const bool standard : {false, true}) {
    SCOPED_TRACE(standard ? "std::system_category()" : "os_error()");
    const auto error = [&](int code) {
      return standard ? std::error_code(code, std::system_category()) : os_error(code);
    };
    EXPECT_EQ(io_error_display_text(error(5)), language->access_denied);
    EXPECT_EQ(io_error_display_text(error(193)), language->bad_exe_format);
  }
  // The platform's category renders its own codes the same way.
  EXPECT_EQ(os_error(5).message(), language->access_denied);
}

// Every case that changes PATH or the working directory is in this suite,
// and each restores them.
class FindProgramOnPath : public ::testing::Test {
 protected:
  // PATH and the working directory are process-wide.
  std::unique_lock<std::recursive_mutex> lock_ = zem::testing::lock_tests();
  // Creates the subdirectory if needed and returns the full path, for comparison with what the
  // search finds. The content is a mere two bytes, as these cases look files up and never start
  // them.
  std::filesystem::path put(const std::string& sub, const std::string& name) {
    const auto d = dir_.path() / sub;
    std::filesystem::create_directories(d);
    write_file(d / name, "MZ");
    return d / name;
  }
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // runs on.
  void set_path(const std::string& value) { ASSERT_FALSE(set_env("PATH", value)); }

  // The order of the members matters, as they are destroyed in reverse. The working directory is
  // restored before dir_ is removed, since Windows does not delete a directory that is in use as a
  // current one, and lock_ is released last, after PATH is back.
  zem::testing::EnvGuard path_{"PATH"};
  ScratchDir dir_;
  zem::testing::CurrentDirGuard cwd_{dir_.path()};
};

TEST_F(FindProgramOnPath, NeverUsesRelativeEntriesOrTheCurrentDirectory) {
  // Both places hold a matching program, so a search that followed a relative entry would find one
  // and fail the test.
  put(".", "zem-fake-git.exe");
  put("rel", "zem-fake-git.exe");
  // This gives a form like "C:rel", which has a drive but no root: Windows resolves it against the
  // current directory of that drive, so it counts as relative.
  const std::string drive_relative = dir_.path().root_name().string() + "rel";
  for (const std::string& path :
       {std::string(""), std::string(";"), std::string("."), std::string("rel"),
        std::string(".;rel;;.\\rel"), drive_relative}) {
    SCOPED_TRACE(path);
    set_path(path);
    EXPECT_EQ(find_program_on_path("zem-fake-git"), std::nullopt);
  }
}

TEST_F(FindProgramOnPath, TriesExeThenComInAbsoluteEntries) {
  const std::string abs = path_to_utf8(dir_.path()).value();
  put("empty", "zem-fake-git");  // no extension: not startable as it is
  // A directory that bears the program's name must be passed over, not returned as a match.
  std::filesystem::create_directories(dir_.path() / "dirs" / "zem-fake-git.exe");
  const auto com = put("com", "zem-fake-git.com");
  const auto exe = put("exe", "zem-fake-git.exe");
  put("exe", "zem-fake-git.com");
  const auto plain = put("plain", "tool.txt");
  // The entries before "com" hold nothing usable: two are relative, one has only a file without
  // extension, and one has only a directory. The entry for "com" is in quotes, which have to be
  // taken off before the lookup.
  set_path(".;rel;" + abs + "\\empty;" + abs + "\\dirs;\"" + abs + "\\com\";" + abs + "\\exe;" +
           abs + "\\plain");

  EXPECT_EQ(find_program_on_path("zem-fake-git"), com);
  set_path(abs + "\\exe;" + abs + "\\com");
  // The "exe" directory holds both kinds, so this shows .exe being tried before .com. The check
  // above shows that the order of directories counts first: there a .com in an earlier entry beat
  // the .exe in a later one.
  EXPECT_EQ(find_program_on_path("zem-fake-git"), exe);
  // A name with an extension is taken as it is.
  set_path(abs + "\\plain");
  EXPECT_EQ(find_program_on_path("tool.txt"), plain);
  EXPECT_EQ(find_program_on_path("tool"), std::nullopt);
  // A name with a directory part is not looked up, although that file exists below the scratch
  // directory.
  EXPECT_EQ(find_program_on_path("plain\\tool.txt"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Processes

Process spawn_child(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
  auto result = Process::spawn(zem::testing::stand_in_program(), args, options);
  if (auto* ec = std::get_if<std::error_code>(&result)) {
    ADD_FAILURE() << "spawn: " << ec->message();
    // There is no Process to return after a failed spawn, so the whole test program stops here.
    std::abort();
  }
  return std::get<Process>(std::move(result));
}

// True when the process with this id ends within the limit (or is gone).
bool ends_within(DWORD pid, DWORD limit_ms) {
  // SYNCHRONIZE is the one right that waiting needs. A process that cannot be opened counts as
  // ended, and a limit of 0 checks the state without waiting.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, limit_ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST(WindowsProcess, QuotesArgumentsSoTheChildSeesThemUnchanged) {
  // In a Windows command line a backslash is special only before a quote. The argument "trail
  // space\" needs quotes for its space, so its last backslash must be doubled or it would escape
  // the closing quote. Two backslashes before a quote become four plus one for the quote itself,
  // while those in the last argument stay as they are. The empty one must be written as a pair of
  // quotes or it would vanish.
  const std::vector<std::string> args = {
      "plain",       "",        "two words",     "tab\there", "q\"uote", "\"",
      "back\\slash", "trail\\", "trail space\\", "\\\\\"x",   "ü€😀",     "*",
      "a\\\\b c",
  };
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  SpawnOptions options;
  options.no_window = true;
  Process p = spawn_child(all, options);
  const CollectedOutput out = collect(p);
  std::string expected;
  // The brackets make an empty argument and spaces at the ends visible in the comparison.
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out.stdout_bytes, expected);
  EXPECT_EQ(out.stderr_bytes, "to err");
  EXPECT_EQ(reap(p), 0);
}

// Names compared without regard to case, and each drive's current directory
// ("=Q:") kept, as the system's own block has them.
TEST(WindowsProcess, EnvironmentChangeIsAppliedToACopyOfOurs) {
  const auto lock = zem::testing::lock_tests();
  // Set through the system call itself, as the name of such an entry begins with an equals sign.
  ASSERT_TRUE(SetEnvironmentVariableW(L"=Q:", L"Q:\\zem"));
  const zem::testing::EnvGuard guard({"ZEM_ENV_GONE", "ZEM_ENV_SET", "ZEM_ENV_KEPT"});
  ASSERT_FALSE(set_env("ZEM_ENV_GONE", "1"));
  ASSERT_FALSE(set_env("ZEM_ENV_SET", "old"));
  ASSERT_FALSE(set_env("ZEM_ENV_KEPT", "kept"));
  SpawnOptions options;
  // "zem_env_gone" must remove the upper-case variable, while "Q" must not touch "=Q:", whose name
  // includes the equals sign and the colon.
  options.environment.remove = {"zem_env_gone", "Q"};
  options.environment.set = {{"zem_env_set", "new"}, {"ZEM_ENV_NEW", "caf\xc3\xa9"}};
  Process p = spawn_child({"env"}, options);
  const CollectedOutput out = collect(p, in_seconds(60));
  EXPECT_EQ(reap(p), 0);
  SetEnvironmentVariableW(L"=Q:", nullptr);

  const auto has_line = [&](const std::string& line) {
    // The added line break lets the first line match like the others, and the one after it rules
    // out a longer value that merely begins alike.
    return ("\n" + out.stdout_bytes).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has_line("=Q:=Q:\\zem")) << out.stdout_bytes;
  EXPECT_TRUE(has_line("ZEM_ENV_KEPT=kept")) << out.stdout_bytes;
  EXPECT_TRUE(has_line("zem_env_set=new")) << out.stdout_bytes;
  EXPECT_TRUE(has_line("ZEM_ENV_NEW=caf\xc3\xa9")) << out.stdout_bytes;
  // "ZEM_ENV_SET=" must be gone as well: the new entry replaces the old one under its own
  // spelling, and a block with both would leave the child two values for one name.
  for (const char* gone : {"ZEM_ENV_GONE=", "zem_env_gone=", "ZEM_ENV_SET="}) {
    EXPECT_EQ(out.stdout_bytes.find(gone), std::string::npos) << gone;
  }
  // Ours is as it was.
  for (const auto& [name, value] :
       {std::pair{"ZEM_ENV_SET", "old"}, std::pair{"ZEM_ENV_GONE", "1"}}) {
    const EnvValue own = get_env(name);
    ASSERT_NE(non_empty(own), nullptr) << name;
    EXPECT_EQ(*non_empty(own), value) << name;
  }

  SpawnOptions not_utf8;
  // The value ends in an incomplete UTF-8 sequence, so spawn must report an error rather than
  // start the child with an altered value.
  not_utf8.environment.set = {{"ZEM_ENV_BAD", "caf\xe9"}};
  auto refused = Process::spawn(zem::testing::stand_in_program(), {"env"}, not_utf8);
  ASSERT_TRUE(std::holds_alternative<std::error_code>(refused));
}

TEST(WindowsProcess, ExitCodes) {
  // 255 and 1000 show that the code is not cut to eight bits, which would turn 1000 into 232.
  for (const int code : {0, 3, 255, 1000}) {
    SCOPED_TRACE(code);
    Process p = spawn_child({"exit", std::to_string(code)});
    collect(p);
    // Waiting does not use up the status: reap still returns it afterwards.
    EXPECT_FALSE(p.wait_for_exit());
    EXPECT_EQ(reap(p), code);
  }
}

TEST(WindowsProcess, DrainsMegabytesOnBothStreamsAtOnce) {
  // The first number counts for stderr, which gets that many bytes twice, as "e" and then as "E";
  // the second counts for stdout. Reading one pipe to its end before the other could hang, with
  // the child blocked on a full pipe that nobody empties.
  Process p = spawn_child({"spew", "2000000", "5000000"});
  const CollectedOutput out = collect(p);
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(out.stdout_bytes, std::string(5000000, 'o'));
  EXPECT_EQ(out.stderr_bytes, std::string(2000000, 'e') + std::string(2000000, 'E'));
  EXPECT_EQ(reap(p), 0);
}

TEST(WindowsProcess, StdinIsTheNullDeviceAndDiscardNeedsNoCollecting) {
  Process p = spawn_child({"stdin"});
  const CollectedOutput out = collect(p, in_seconds(20));
  // The null device is at its end at once. A child waiting for input would have run into the
  // deadline instead.
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(out.stdout_bytes, "0");
  EXPECT_EQ(reap(p), 0);

  SpawnOptions discard;
  discard.output_mode = OutputMode::kDiscard;
  Process q = spawn_child({"spew", "100000", "100000"}, discard);
  const CollectedOutput none = collect(q);
  EXPECT_EQ(none.stdout_bytes, "");
  EXPECT_EQ(reap(q), 0);
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  // The event has to be inheritable, or its absence in the child would prove nothing about what
  // spawn passes on.
  inherit.bInheritHandle = TRUE;
  HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its numeric value, so the child can look for the event under the
  // number it is given.
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  Process p = spawn_child({"handle", value});
  EXPECT_EQ(collect(p).stdout_bytes, "absent");
  EXPECT_EQ(reap(p), 0);
  CloseHandle(event);
}

TEST(WindowsProcess, OutputOfWhatTheChildLeftRunningIsReadToo) {
  // In a job the reading may end once the job is empty, not at the child's
  // end: a process it started still writes after it.
  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group);
    SpawnOptions options;
    options.own_process_group = own_group;
    Process p = spawn_child({"leave-late"}, options);
    const CollectedOutput out = collect(p, in_seconds(30));
    EXPECT_FALSE(out.deadline_reached);
    EXPECT_EQ(out.stdout_bytes, "left\nlate\n");
    EXPECT_EQ(reap(p), 0);
  }
}

TEST(WindowsProcess, TerminatingTheJobEndsGrandchildrenToo) {
  SpawnOptions own;
  own.own_process_group = true;
  Process p = spawn_child({"grandchild", "30000"}, own);
  // The first line comes before the child sleeps; the pipes stay open.
  auto partial = p.collect_output(in_seconds(2));
  ASSERT_TRUE(std::holds_alternative<CollectedOutput>(partial));
  const std::string first = std::get<CollectedOutput>(partial).stdout_bytes;
  ASSERT_FALSE(first.empty());
  const auto grandchild = static_cast<DWORD>(std::stoul(first));
  p.terminate(true);
  EXPECT_EQ(reap(p), 1);
  // Ending a job does not wait for its processes, so the grandchild gets some time. Its own sleep
  // of 30 seconds is longer than this limit.
  EXPECT_TRUE(ends_within(grandchild, 10000));
}

TEST(WindowsProcess, DeadlineEndsCollectingAndTerminateById) {
  Process p = spawn_child({"sleep", "30000"});
  const auto start = std::chrono::steady_clock::now();
  const CollectedOutput out = collect(p, in_seconds(1));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.deadline_reached);
  EXPECT_GE(took, 900ms);
  // Ten seconds is well below the child's sleep of 30, so it was the deadline that ended the
  // collecting and not the child's exit.
  EXPECT_LT(took, 10s);
  terminate_process_by_id(p.id());
  EXPECT_EQ(reap(p), 1);
}

TEST(WindowsProcess, TerminateFromAnotherThreadAndDestructor) {
  Process p = spawn_child({"sleep", "30000"});
  // The thread holds a reference to p and terminates it while this thread is inside collect, so
  // the two calls must work side by side.
  std::thread killer([&p] {
    std::this_thread::sleep_for(100ms);
    p.terminate(false);
  });
  const CollectedOutput out = collect(p, in_seconds(20));
  // Joined before reap, so that terminate has returned before the status is taken.
  killer.join();
  // The deadline of 20 seconds lies before the end of the child's sleep, so the pipes can have
  // closed in time only through the termination.
  EXPECT_FALSE(out.deadline_reached);
  EXPECT_EQ(reap(p), 1);

  DWORD pid = 0;
  {
    Process q = spawn_child({"sleep", "30000"});
    pid = q.id();
  }
  // With a limit of 0 the process must have ended by the time the destructor returned; merely
  // asking it to end would not be enough.
  EXPECT_TRUE(ends_within(pid, 0));
}

}  // namespace
}  // namespace zem::platform
