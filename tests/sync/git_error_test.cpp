#include "zem/sync/git_error.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "common/support/text.h"

namespace zem::sync {
namespace {

TEST(GitErrorText, DebugTextEscapesStandardError) {
  EXPECT_EQ(debug_text(GitError(SpawnFailed{})), "SpawnFailed");
  EXPECT_EQ(debug_text(GitError(Timeout{})), "Timeout");
  EXPECT_EQ(debug_text(GitError(Cancelled{})), "Cancelled");
  EXPECT_EQ(debug_text(GitError(Nonzero{"fatal: \"x\" \\ y\r\n\tz\n"})),
            R"(Nonzero { stderr: "fatal: \"x\" \\ y\r\n\tz\n" })");
  EXPECT_EQ(debug_text(GitError(Nonzero{""})), R"(Nonzero { stderr: "" })");

  const std::error_code ec(32, std::system_category());
  const std::string io = debug_text(GitError(Io{ec}));
  EXPECT_EQ(io, "Io(" + io_error_debug_text(ec) + ")");
  EXPECT_NE(io.find("32"), std::string::npos) << io;
}

TEST(GitErrorText, ReasonTextTrimsStandardError) {
  struct Case {
    GitError error;
    std::string reason;
  };
  const Case cases[] = {
      {SpawnFailed{}, "spawn-failed"},
      {Timeout{}, "timeout"},
      {Cancelled{}, "cancelled"},
      {Nonzero{"  fatal: not a git repository\n"}, "nonzero: fatal: not a git repository"},
      {Nonzero{""}, "nonzero: "},
      {Nonzero{" \n\t"}, "nonzero: "},
      // Inner line breaks stay; Unicode white space goes at the ends.
      {Nonzero{"\xC2\xA0"
               "error: a\r\nhint: b\r\n\xE3\x80\x80"},
       "nonzero: error: a\r\nhint: b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.error));
    EXPECT_EQ(reason_text(c.error), c.reason);
  }
  const std::error_code ec(5, std::system_category());
  EXPECT_EQ(reason_text(GitError(Io{ec})), "io: " + ec.message());
}

TEST(GitErrorText, MasksUrlCredentials) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"https://user:s3cret@host/repo.git", "https://***@host/repo.git"},
      {"https://token@host", "https://***@host"},
      {"see http://a:b@h1 and ssh://git:tok@h2:22/p", "see http://***@h1 and ssh://***@h2:22/p"},
      // The last '@' of the authority separates the host.
      {"https://u:p@ss@host/x", "https://***@host/x"},
      {"git+ssh://u:p@h", "git+ssh://***@h"},
      {"HTTPS://U:P@H?q=a@b", "HTTPS://***@H?q=a@b"},
      {"x1https://u:p@h", "x1https://***@h"},
      {"'https://u:p@h' @x", "'https://***@h' @x"},
      {"\"https://u:p@h\"@x", "\"https://***@h\"@x"},
      {"https://u:p@h\nnext@line", "https://***@h\nnext@line"},
      {"https://u:p@h#frag@x", "https://***@h#frag@x"},
      {"https://\xC3\xBC:p@h", "https://***@h"},
      // A second URL glued to the first one's authority.
      {"a://x@h://u:p@host/", "a://***@h://***@host/"},
      // Nothing to hide.
      {"https://host/path@x", "https://host/path@x"},
      {"https://@host", "https://@host"},
      {"://u:p@h", "://u:p@h"},
      {"1://u:p@h", "1://u:p@h"},
      {"user@host:repo.git", "user@host:repo.git"},
      {"https://", "https://"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_url_credentials(c.text), c.masked);
  }
}

TEST(GitErrorText, BothTextFormsHideCredentialsButTheRawTextKeepsThem) {
  const GitError error =
      Nonzero{"fatal: unable to access 'https://user:s3cret@host/repo.git/': 403\n"};
  const std::string debug = debug_text(error);
  const std::string reason = reason_text(error);
  EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
  EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
  EXPECT_EQ(reason, "nonzero: fatal: unable to access 'https://***@host/repo.git/': 403");
  EXPECT_EQ(debug,
            R"(Nonzero { stderr: "fatal: unable to access 'https://***@host/repo.git/': 403\n" })");
  EXPECT_NE(std::get<Nonzero>(error).stderr_text.find("s3cret"), std::string::npos);

  const GitError plain = Nonzero{"fatal: unable to access 'https://host/repo.git/'\n"};
  EXPECT_EQ(reason_text(plain), "nonzero: fatal: unable to access 'https://host/repo.git/'");

  // The line break still ends the URL once it is escaped in the debug text.
  const GitError next_line = Nonzero{"fatal: https://host\nuser@example: denied\n"};
  EXPECT_EQ(debug_text(next_line),
            R"(Nonzero { stderr: "fatal: https://host\nuser@example: denied\n" })");
}

}  // namespace
}  // namespace zem::sync
