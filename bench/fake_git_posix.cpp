// A stand-in for git, put first on PATH by the benchmarks that must see the
// runner's own cost rather than git's. Without arguments it exits at once
// with status 0. With "zem-bench-write N" it writes N bytes to standard
// output and N to standard error, in alternating chunks, so that the reader
// has to drain both streams together, then exits with 0.
//
// Only the C library is used, and the program is linked statically where the
// toolchain allows, so that starting it costs as little as a program can.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char chunk[64 * 1024];

bool write_some(int fd, unsigned long long& left) {
  unsigned long long n = sizeof chunk;
  if (n > left) n = left;
  const ssize_t written = ::write(fd, chunk, static_cast<size_t>(n));
  if (written < 0) return errno == EINTR;
  left -= static_cast<unsigned long long>(written);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "zem-bench-write") != 0) return 0;
  // Printable ASCII with a line feed in each chunk: valid UTF-8, so that the
  // runner can take the bytes over without a copy, and nothing to trim
  // inside.
  std::memset(chunk, 'x', sizeof chunk);
  chunk[sizeof chunk - 1] = '\n';
  unsigned long long out_left = std::strtoull(argv[2], nullptr, 10);
  unsigned long long err_left = out_left;
  while (out_left > 0 || err_left > 0) {
    if (out_left > 0 && !write_some(1, out_left)) return 1;
    if (err_left > 0 && !write_some(2, err_left)) return 1;
  }
  return 0;
}
