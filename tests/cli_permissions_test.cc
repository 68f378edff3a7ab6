// The natjoin binary run as another user on files and directories owned by
// root or by that user: the output is written or refused with the exact
// message, its owner and mode stay, and no temporary file is left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"
#include "support/file_bytes.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace natjoin::internal {
namespace {

namespace fs = std::filesystem;

// Regression: a file the user may write, in a directory where the user may
// not create files, was refused ("cannot write: Permission denied", naming
// the file), and the replacement made the user the owner of another user's
// file. Each case runs as user 65534 on work_/d/out.txt; the owner and mode
// of out.txt must stay, and no temporary file may be left in d or $TMPDIR.
// That user runs a copy of the binary in root_: the build may sit where only
// its owner can go (a home of mode 700; regression: the test failed there).
TEST_F(CliTest, PermissionCasesAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    const char* name;
    uid_t dir_owner;
    mode_t dir_mode;
    bool file_exists;
    uid_t file_owner;
    mode_t file_mode;
    bool staging_usable;  // whether $TMPDIR lets the user create files
    int status;
    std::string message;  // "STAGING" stands for the $TMPDIR path
  };
  const Case cases[] = {
      {"own file in a root directory", 0, 0755, true, kNobody, 0644, true, 0,
       ""},
      {"another user's world-writable file in a sticky directory", 0, 01777,
       true, 0, 0666, true, 0, ""},
      {"another user's writable file in the user's directory", kNobody, 0755,
       true, 0, 0666, true, 0, ""},
      {"new file in a root directory", 0, 0755, false, 0, 0, true, 1,
       "natjoin: d/out.txt: cannot create a file in d: Permission denied\n"},
      {"another user's read-only file", kNobody, 0755, true, 0, 0644, true, 1,
       "natjoin: d/out.txt: cannot write: Permission denied\n"},
      {"root directory and a closed $TMPDIR", 0, 0755, true, kNobody, 0644,
       false, 1,
       "natjoin: d/out.txt: cannot create a file in d: Permission denied, nor "
       "in STAGING: Permission denied\n"},
  };
  fs::permissions(root_, static_cast<fs::perms>(0755));
  const fs::path binary = root_ / "natjoin";
  fs::copy_file(NATJOIN_BINARY, binary);
  fs::permissions(binary, static_cast<fs::perms>(0755));
  RunOptions as_nobody;
  as_nobody.as_nobody = true;
  if (RunProgram({binary.string(), "--version"}, as_nobody).status != 0) {
    GTEST_SKIP() << "user " << kNobody << " cannot run " << binary;
  }
  WriteBytes(work_ / "in.txt", kInput);
  fs::permissions(work_ / "in.txt", static_cast<fs::perms>(0644));
  const fs::path staging = root_ / "staging";
  const fs::path d = work_ / "d";
  const fs::path out = d / "out.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d);
    fs::remove_all(staging);
    fs::create_directory(staging);
    ASSERT_EQ(::chmod(staging.c_str(), c.staging_usable ? 01777 : 0755), 0);
    fs::create_directory(d);
    if (c.file_exists) {
      WriteBytes(out, kPrevious);
      ASSERT_EQ(::chown(out.c_str(), c.file_owner, c.file_owner), 0);
      ASSERT_EQ(::chmod(out.c_str(), c.file_mode), 0);
    }
    ASSERT_EQ(::chown(d.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.dir_mode), 0);
    RunOptions options = as_nobody;
    options.dir = work_;
    options.env = {{"TMPDIR", staging.string()}};
    const Outcome outcome =
        RunProgram({binary.string(), "in.txt", "d/out.txt"}, options);
    std::string message = c.message;
    const size_t at = message.find("STAGING");
    if (at != std::string::npos) message.replace(at, 7, staging.string());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, message);
    if (c.file_exists) {
      EXPECT_EQ(ReadBytes(out),
                c.status == 0 ? Output() : std::string(kPrevious));
      struct stat st;
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.file_owner);
      EXPECT_EQ(st.st_mode & 07777, c.file_mode);
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(LeftoverTempFiles(work_), std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(staging));
  }
}

}  // namespace
}  // namespace natjoin::internal
