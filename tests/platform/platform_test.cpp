// Cases that hold on every operating system.
#include "common/platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/os_testing.h"
#include "common/support/text.h"
#include "platform/platform_testing.h"

namespace zem::platform {
namespace {

using test::entries;
using test::read_file;
using test::ScratchDir;
using test::write_file;
using zem::testing::invalid_argument_error;

// Both Environment tests use this one process-wide variable. Each has to leave it unset, because
// the second expects to find it unset without clearing it first.
constexpr const char* kVar = "ZEM_PLATFORM_TEST_VARIABLE";

TEST(Environment, SetGetUnsetRoundTrip) {
  // A false result means no error. This first call clears whatever the process inherited, so the
  // next line does not depend on the caller's environment.
  ASSERT_FALSE(unset_env(kVar));
  EXPECT_TRUE(std::holds_alternative<EnvUnset>(get_env(kVar)));
  // Unsetting what is not set is not an error.
  EXPECT_FALSE(unset_env(kVar));

  // The emoji lies outside the 16-bit range and needs a surrogate pair in UTF-16. The empty value
  // comes last because it must read back as a string that is empty, not as EnvUnset.
  for (const std::string value : {"plain", "ü € 😀 \"q\" \\ end", ""}) {
    SCOPED_TRACE(value);
    ASSERT_FALSE(set_env(kVar, value));
    const EnvValue got = get_env(kVar);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << got.index();
    EXPECT_EQ(std::get<std::string>(got), value);
  }

  ASSERT_FALSE(unset_env(kVar));
  EXPECT_TRUE(std::holds_alternative<EnvUnset>(get_env(kVar)));
}

TEST(Environment, RejectsInvalidNamesAndValues) {
  // The explicit length of 3 keeps the NUL inside the name; built from the literal alone, the
  // string would stop at "A" and be a valid name.
  const std::string bad_names[] = {"", "A=B", "=A", std::string("A\0B", 3)};
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_EQ(set_env(name, "x"), invalid_argument_error());
    EXPECT_EQ(unset_env(name), invalid_argument_error());
    EXPECT_EQ(set_env_raw_for_testing(name, {'x'}), invalid_argument_error());
    // get_env has no error to give for a bad name, so it answers as for a variable that is not
    // there.
    EXPECT_TRUE(std::holds_alternative<EnvUnset>(get_env(name)));
  }
  // A NUL in the value is refused outright. The next check would catch a version that cut the
  // value short and stored "a".
  EXPECT_EQ(set_env(kVar, std::string("a\0b", 3)), invalid_argument_error());
  EXPECT_TRUE(std::holds_alternative<EnvUnset>(get_env(kVar)));
}

TEST(Paths, UnicodeRoundTripsThroughTheFileSystem) {
  ScratchDir dir;
  const std::string name = "ü€😀 x.txt";
  const std::filesystem::path file = dir.path() / path_from_utf8(name);
  write_file(file, "data");
  const auto names = entries(dir.path());
  ASSERT_EQ(names.size(), 1u);
  // The path is taken from the directory listing, not from the one built above, so the name has
  // really been through the file system. The size check before it ensures there is an entry to
  // dereference.
  const std::filesystem::path listed = std::filesystem::directory_iterator(dir.path())->path();
  EXPECT_EQ(path_to_utf8(listed.filename()), name);
  EXPECT_EQ(path_to_utf8_lossy(listed.filename()), name);
  EXPECT_EQ(read_file(listed), "data");
}

TEST(Paths, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  const std::filesystem::path p = path_from_utf8(
      "a\xFF"
      "b\xE2\x82");
  // FF can never start a sequence and gives one replacement. E2 82 is a three-byte sequence
  // missing its last byte, and gives one for the pair, not one per byte.
  EXPECT_EQ(path_to_utf8(p), "a\uFFFDb\uFFFD");
}

TEST(Spawn, MissingProgramIsAnError) {
  ScratchDir dir;
  auto result = Process::spawn(dir.path() / "no-such-program", {"x"}, {});
  ASSERT_TRUE(std::holds_alternative<std::error_code>(result));
  EXPECT_TRUE(std::get<std::error_code>(result));
}

TEST(CreateDirectories, MakesTheMissingAncestors) {
  const ScratchDir dir;
  const std::filesystem::path deep = dir.path() / "a" / "b" / "c";
  EXPECT_FALSE(platform::create_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(platform::create_directories(deep)) << "a directory that is there counts as made";
  EXPECT_FALSE(platform::create_directories(dir.path() / "a"));
  // With a separator at the end, as a home directory may be written.
  std::filesystem::path trailing = dir.path() / "t" / "u";
  // Appending with += adds just the separator. The / operator would take a lone "/" as an absolute
  // path on POSIX and drop everything before it.
  trailing += std::filesystem::path::preferred_separator;
  EXPECT_FALSE(platform::create_directories(trailing));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "t" / "u"));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a", "t"}));
}

TEST(CreateDirectories, AFileInTheWayGivesTheSystemsError) {
  const ScratchDir dir;
  write_file(dir.path() / "file", "x");
  struct Case {
    std::filesystem::path dir;
    std::error_code error;
    const char* kind;
  };
  // Windows makes the ancestors from the root down, and the file is the
  // first that cannot be; POSIX finds the file in the way of "sub".
  constexpr int kErrorAlreadyExists = 183;
  // For "file/sub/deeper", Windows reports 183 about "file" itself, while POSIX reports ENOTDIR
  // because "file" cannot be walked through.
  const std::vector<Case> cases =
      zem::testing::on_windows()
          ? std::vector<Case>{{dir.path() / "file", os_error(kErrorAlreadyExists), "AlreadyExists"},
                              {dir.path() / "file" / "sub" / "deeper",
                               os_error(kErrorAlreadyExists), "AlreadyExists"}}
          : std::vector<Case>{
                {dir.path() / "file", os_error(EEXIST), "AlreadyExists"},
                {dir.path() / "file" / "sub" / "deeper", os_error(ENOTDIR), "NotADirectory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(path_to_utf8_lossy(c.dir));
    const std::error_code ec = platform::create_directories(c.dir);
    EXPECT_EQ(ec, c.error) << ec.message();
    EXPECT_EQ(io_error_kind(ec), c.kind);
  }
  EXPECT_EQ(read_file(dir.path() / "file"), "x");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"file"});
}

// The body runs on another thread, join() waits for it, an exception that
// leaves it ends only the thread, and a moved-from thread joins nothing.
TEST(LightThread, RunsItsBodyAndIsJoined) {
  std::atomic<int> runs{0};
  // Not atomic: the body writes it and this thread reads it only after join() has returned, which
  // orders the two.
  std::thread::id body_thread;
  auto started = LightThread::start([&] {
    body_thread = std::this_thread::get_id();
    // Long enough that a join() that did not wait would see no run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs.fetch_add(1);
  });
  ASSERT_TRUE(std::holds_alternative<LightThread>(started));
  LightThread thread = std::move(std::get<LightThread>(started));
  // The second move leaves "thread" empty, so the join on it must return at once and the one on
  // "moved" does the waiting.
  LightThread moved = std::move(thread);
  thread.join();
  moved.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(body_thread, std::this_thread::get_id());
  moved.join();  // once is enough

  {
    // The scope makes the variant's destructor run before the last check, so the count is then 1 +
    // 1 = 2.
    auto throwing = LightThread::start([&] {
      runs.fetch_add(1);
      throw std::runtime_error("ends the body only");
    });
    ASSERT_TRUE(std::holds_alternative<LightThread>(throwing));
  }  // the destructor joins
  EXPECT_EQ(runs.load(), 2);
}

TEST(ReplaceFileAtomically, CreatesAndReplaces) {
  ScratchDir dir;
  const auto file = dir.path() / "settings.json";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so a block of power-of-two size that is lost or
  // misplaced shifts it visibly. It also holds NUL, CR and LF bytes, which would expose text-mode
  // translation.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);

  // The order matters: create, grow to 3145745 bytes, shrink to nothing, then fill again.
  // Shrinking would reveal a tail left from the longer contents.
  for (const std::string& contents :
       {std::string("first"), big, std::string(), std::string("last")}) {
    SCOPED_TRACE(contents.size());
    ASSERT_FALSE(replace_file_atomically(file, contents));
    EXPECT_EQ(read_file(file), contents);
    // A temporary file left beside the target would show up here.
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(ReplaceFileAtomically, FailureLeavesEverythingAsItWas) {
  ScratchDir dir;
  write_file(dir.path() / "keep.txt", "old");
  std::filesystem::create_directory(dir.path() / "a-directory");
  write_file(dir.path() / "a-directory" / "inner", "inner");
  const auto before = entries(dir.path());

  // In turn: the parent does not exist, the target is a directory with something in it, and the
  // parent is a regular file.
  const std::filesystem::path targets[] = {
      dir.path() / "missing-parent" / "file.txt",
      dir.path() / "a-directory",
      dir.path() / "keep.txt" / "below-a-file",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    EXPECT_TRUE(replace_file_atomically(target, "new"));
    EXPECT_EQ(entries(dir.path()), before);
    // entries() lists only the top level, so the directory's contents need their own check.
    EXPECT_EQ(entries(dir.path() / "a-directory"), std::set<std::string>{"inner"});
    EXPECT_EQ(read_file(dir.path() / "keep.txt"), "old");
  }
}

}  // namespace
}  // namespace zem::platform
