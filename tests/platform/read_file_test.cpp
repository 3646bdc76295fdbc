/*
 * Checks that read_regular_file returns a file's bytes unchanged and reports a distinct status for
 * a file over the limit, a missing path and a directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files_testing.h"
#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

namespace zem::platform {
namespace {

namespace fs = std::filesystem;
using Status = FileRead::Status;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  const zem::testing::TempDir dir;
  const fs::path file = dir.path() / "file";
  // The length keeps the text from stopping at the NUL after "a".
  zem::testing::write_file(file, std::string("a\0b\r\n", 5));

  const FileRead whole = read_regular_file(file, 5);
  EXPECT_EQ(whole.status, Status::kOk);
  EXPECT_EQ(whole.bytes, std::string("a\0b\r\n", 5));
  // The limit is inclusive: five bytes pass with 5 but not with 4.
  EXPECT_EQ(read_regular_file(file, 4).status, Status::kTooLarge);
  EXPECT_EQ(read_regular_file(dir.path() / "missing", 5).status, Status::kAbsent);
  EXPECT_EQ(read_regular_file(dir.path(), 5).status, Status::kNotAFile);

  zem::testing::write_file(dir.path() / "empty", "");
  const FileRead empty = read_regular_file(dir.path() / "empty", 0);
  EXPECT_EQ(empty.status, Status::kOk);
  EXPECT_EQ(empty.bytes, "");
}

}  // namespace
}  // namespace zem::platform
