// OutputFile: what is on disk after open, write, commit and discard, for each kind of target.
#include "io/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/input_file.h"

namespace qln {
namespace {

namespace fs = std::filesystem;

// Each test works in a directory of its own, named after the test. entries() can therefore list
// all that OutputFile left there, and a forgotten temporary file shows up as one name too many.
class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qln_output_file_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was killed never reached TearDown, so its directory may still be there. Removing
    // a path that does not exist is no error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& bytes, int mode = 0644) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    // The umask trims the mode a new file gets from the stream; chmod sets the exact bits
    // afterwards, whatever the umask is.
    chmod(path(name).c_str(), static_cast<mode_t>(mode));
  }
  std::string contents(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int mode_of(const std::string& name) const {
    struct stat status {};
    stat(path(name).c_str(), &status);
    // The mask drops the file type and keeps the permission, set-id and sticky bits.
    return static_cast<int>(status.st_mode & 07777);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // A directory is iterated in no particular order, so the names are sorted before tests compare
    // them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes `bytes` to `name` through an OutputFile; the reason when it fails.
  std::string write_whole(const std::string& name, const std::string& bytes,
                          const std::vector<FileIdentity>& inputs = {}) const {
    OutputFile output;
    std::string reason;
    if (!output.open(path(name).c_str(), &reason, inputs)) return reason;
    // The result is not checked here: a failed write has to come out through commit, with its
    // reason.
    output.write(bytes.data(), bytes.size());
    if (!output.commit(&reason)) return reason;
    return "";
  }

  fs::path dir_;
};

TEST_F(OutputFileTest, TheTargetChangesOnlyWhenCommitted) {
  // Under the common umask of 022 a new file would get 0644, so finding 0640 later shows that the
  // bits came from the old file.
  put("out", "old bytes", 0640);
  {
    // The inner block ends this object's life before the checks below, so they see what
    // destruction without a commit leaves behind.
    OutputFile output;
    std::string reason;
    ASSERT_TRUE(output.open(path("out").c_str(), &reason)) << reason;
    ASSERT_TRUE(output.write("new", 3));
    EXPECT_EQ(contents("out"), "old bytes") << "written beside the target, not into it";
    EXPECT_EQ(entries().size(), 2u) << "the new file lies beside the target";
  }  // dropped without commit
  EXPECT_EQ(contents("out"), "old bytes");
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});

  EXPECT_EQ(write_whole("out", "new bytes"), "");
  EXPECT_EQ(contents("out"), "new bytes");
  EXPECT_EQ(mode_of("out"), 0640) << "the replaced file's permission bits are kept";
  EXPECT_EQ(entries(), std::vector<std::string>{"out"});
}

TEST_F(OutputFileTest, TargetsOfEveryKind) {
  fs::create_directory(path("folder"));
  put("target", "old");
  // The link texts are relative and resolve against the directory of the link, not the working
  // directory. Nothing named "created" exists yet.
  fs::create_symlink("target", path("link"));
  fs::create_symlink("link", path("link-to-link"));
  fs::create_symlink("created", path("dangling"));
  struct Case {
    const char* name;
    const char* written;        // the name written
    const char* reason;         // "" when it succeeds
    const char* changed;        // the file that holds the bytes afterwards
  };
  // The cases share one directory and run in order. Both links write to "target", which must still
  // be a regular file when "target/out" is tried.
  const Case cases[] = {
      {"new file", "new", "", "new"},
      {"symbolic link", "link", "", "target"},
      {"link to a link", "link-to-link", "", "target"},
      {"dangling link", "dangling", "", "created"},
      {"directory", "folder", "Is a directory", nullptr},
      {"missing folder", "missing/out", "No such file or directory", nullptr},
      {"through a file", "target/out", "Not a directory", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name doubles as the bytes written, so "target" holds "symbolic link" after one
    // case and "link to a link" after the next, and a write that did nothing is noticed.
    EXPECT_EQ(write_whole(c.written, c.name), c.reason);
    if (c.changed != nullptr) {
      EXPECT_EQ(contents(c.changed), c.name);
    }
  }
  // Moving the new file over the link's own name would have turned the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_TRUE(fs::is_empty(path("folder")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"created", "dangling", "folder", "link",
                                                  "link-to-link", "new", "target"}));
}

TEST_F(OutputFileTest, AnInputIsNeverTheOutput) {
  put("input", "source");
  // A hard link is a second name for the same file, so comparing paths would not reveal it; the
  // identity taken from the open file does.
  fs::create_hard_link(path("input"), path("other-name"));
  const FileHandle input = open_input_file(path("input").c_str(), nullptr);
  ASSERT_TRUE(input);
  FileIdentity identity;
  ASSERT_TRUE(identify_open_file(input.get(), &identity));
  for (const char* name : {"input", "other-name"}) {
    EXPECT_EQ(write_whole(name, "new", {identity}), kSameFileAsInput) << name;
  }
  EXPECT_EQ(contents("input"), "source");
  // The same list of inputs does not stop a write to an unrelated name.
  EXPECT_EQ(write_whole("third", "new", {identity}), "");
}

TEST_F(OutputFileTest, AReadOnlyFileIsRefusedUnlessTheUserMayWriteIt) {
  put("read-only", "old", 0444);
  const std::string reason = write_whole("read-only", "new");
  // Replacing a file by a rename needs write permission on the directory only, so the refusal has
  // to come from a check of the file itself. access tells which of the two outcomes applies to the
  // user running the test.
  if (access(path("read-only").c_str(), W_OK) == 0) {
    // The superuser may write it: replaced, and still read-only.
    EXPECT_EQ(reason, "");
    EXPECT_EQ(contents("read-only"), "new");
  } else {
    EXPECT_EQ(reason, "Permission denied");
    EXPECT_EQ(contents("read-only"), "old");
  }
  EXPECT_EQ(mode_of("read-only"), 0444);
  EXPECT_EQ(entries(), std::vector<std::string>{"read-only"});
}

TEST_F(OutputFileTest, ADeviceIsWrittenIntoNotReplaced) {
  struct stat before {};
  if (stat("/dev/full", &before) != 0) GTEST_SKIP() << "no /dev/full here";
  // /dev/full refuses every byte: the failure comes with the system's reason.
  OutputFile output;
  std::string reason;
  ASSERT_TRUE(output.open("/dev/full", &reason)) << reason;
  // The failure may arise here or when buffered bytes are flushed; either way commit must return
  // false and give the reason.
  output.write("x", 1);
  EXPECT_FALSE(output.commit(&reason));
  EXPECT_EQ(reason, "No space left on device");
  struct stat after {};
  ASSERT_EQ(stat("/dev/full", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  // st_rdev is the device number of the node, so an equal value means the name still leads to the
  // same device.
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  // The null device takes them: a success, and it stays the device it was.
  OutputFile null_output;
  ASSERT_TRUE(null_output.open("/dev/null", &reason)) << reason;
  EXPECT_TRUE(null_output.write("x", 1));
  EXPECT_TRUE(null_output.commit(&reason)) << reason;
  ASSERT_EQ(stat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
}

TEST(InputFile, RefusalsCarryTheSystemsReason) {
  std::string reason;
  EXPECT_FALSE(open_input_file("/nonexistent/file", &reason));
  EXPECT_EQ(reason, "No such file or directory");
  // On POSIX systems a directory can be opened for reading and fails only when read, so this
  // refusal has to be made at open time.
  EXPECT_FALSE(open_input_file(fs::temp_directory_path().c_str(), &reason));
  EXPECT_EQ(reason, "Is a directory");
}

}  // namespace
}  // namespace qln
