#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/platform/platform.h"
#include "common/sync_fixtures.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zem::platform {
namespace {

namespace fs = std::filesystem;
using Status = FileRead::Status;

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  const zem::testing::TempDir dir;
  const fs::path file = dir.path() / "file";
  write_bytes(file, std::string("a\0b\r\n", 5));

  const FileRead whole = read_regular_file(file, 5);
  EXPECT_EQ(whole.status, Status::kOk);
  EXPECT_EQ(whole.bytes, std::string("a\0b\r\n", 5));
  EXPECT_EQ(read_regular_file(file, 4).status, Status::kTooLarge);
  EXPECT_EQ(read_regular_file(dir.path() / "missing", 5).status, Status::kAbsent);
  EXPECT_EQ(read_regular_file(dir.path(), 5).status, Status::kNotAFile);

  write_bytes(dir.path() / "empty", "");
  const FileRead empty = read_regular_file(dir.path() / "empty", 0);
  EXPECT_EQ(empty.status, Status::kOk);
  EXPECT_EQ(empty.bytes, "");
}

#ifndef _WIN32
// Opening a named pipe for reading would wait for a writer; a device such as
// /dev/zero never ends.
TEST(ReadRegularFile, NeverOpensPipesOrDevices) {
  const zem::testing::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(fifo, 1 << 20).status, Status::kNotAFile);
  EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20).status, Status::kNotAFile);

  fs::create_symlink("/dev/zero", dir.path() / "link");
  EXPECT_EQ(read_regular_file(dir.path() / "link", 1 << 20).status, Status::kNotAFile);
}
#endif

}  // namespace
}  // namespace zem::platform
