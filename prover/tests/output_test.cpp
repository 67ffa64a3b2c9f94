#include "prover/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace g16::prover {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The names in a folder, sorted, hidden ones included.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("g16-output-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OutputTest, RefusesWhatIsNotARegularFileOrNamesOneFileTwice) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", dir_ / "to-fifo");
  // Never the machine's own devices (a broken build would replace them): a node
  // of our own with /dev/null's numbers, where we may make one.
  const bool device = ::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  fs::create_symlink("null", dir_ / "to-null");
  fs::create_symlink("sub", dir_ / "to-sub");
  fs::create_symlink("loop", dir_ / "loop");
  Put(dir_ / "proof.json", "old");
  fs::create_symlink("proof.json", dir_ / "to-proof");
  struct Case {
    fs::path a, b;
    const char* problem;  // in the error, which must also name the path
  };
  const std::string d = dir_.string();
  std::vector<Case> cases = {
      {dir_ / "fifo", dir_ / "p.json", "not a regular file"},
      {dir_ / "p.json", dir_ / "to-fifo", "not a regular file"},
      {dir_ / "sub", dir_ / "p.json", "directory"},
      {dir_ / "to-sub", dir_ / "p.json", "directory"},
      {dir_ / "loop", dir_ / "p.json", "symbolic links"},
      {dir_ / "absent" / "p.json", dir_ / "q.json", "no such directory"},
      {dir_ / "proof.json", dir_ / "proof.json", "same file"},
      {dir_ / "proof.json", d + "/./sub/../proof.json", "same file"},
      {dir_ / "proof.json", dir_ / "to-proof", "same file"},
      {dir_ / "new.json", dir_ / "sub" / ".." / "new.json", "same file"},
  };
  if (device) {
    cases.push_back({dir_ / "p.json", dir_ / "null", "not a regular file"});
    cases.push_back({dir_ / "to-null", dir_ / "p.json", "not a regular file"});
  }
  for (const Case& c : cases) {
    const std::vector<fs::path> paths = {c.a, c.b};
    auto r = ResolveOutputs(paths);
    ASSERT_FALSE(r.ok()) << c.a << " " << c.b;
    EXPECT_NE(r.error().message.find(c.problem), std::string::npos) << r.error().message;
    const std::vector<OutputFile> files = {{c.a, "new a"}, {c.b, "new b"}};
    EXPECT_TRUE(WriteFilesAtomic(files).has_value()) << c.a << " " << c.b;
  }
  // Nothing was written or replaced, and no temporary file is left.
  EXPECT_EQ(Slurp(dir_ / "proof.json"), "old");
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(!device || fs::is_character_file(dir_ / "null"));
  std::vector<std::string> names = {"fifo", "loop", "proof.json", "sub", "to-fifo", "to-null", "to-proof", "to-sub"};
  if (device) names.insert(names.begin() + 2, "null");
  EXPECT_EQ(Names(dir_), names);
}

TEST_F(OutputTest, WritesThePairFollowingLinks) {
  Put(dir_ / "public.json", "old public");
  fs::permissions(dir_ / "public.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("sub/real-proof.json", dir_ / "proof.json");  // dangling: creates what it names
  const std::vector<OutputFile> files = {{dir_ / "proof.json", "new proof"}, {dir_ / "public.json", "new public"}};
  ASSERT_FALSE(WriteFilesAtomic(files).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "proof.json"));
  EXPECT_EQ(Slurp(dir_ / "sub" / "real-proof.json"), "new proof");
  EXPECT_EQ(Slurp(dir_ / "public.json"), "new public");
  EXPECT_EQ(fs::status(dir_ / "public.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"proof.json", "public.json", "sub"}));
  EXPECT_EQ(Names(dir_ / "sub"), (std::vector<std::string>{"real-proof.json"}));
}

// A write that fails on the second file (here: the file size limit, as a full
// disk would) replaces neither: the first file must not be renamed early.
// Either file failing (both are written at once, so the other may be
// complete by then), or both: the old files stay, no temporary file is left,
// and the error names the first file that failed.
TEST_F(OutputTest, AFailedWriteLeavesBothOldFiles) {
  const std::string small(100, 'p'), large(8192, 's');
  struct Case {
    const std::string *proof, *pub;
    const char* named;
  };
  for (const Case& c : {Case{&small, &large, "public.json"}, Case{&large, &small, "proof.json"},
                        Case{&large, &large, "proof.json"}}) {
    Put(dir_ / "proof.json", "old proof");
    Put(dir_ / "public.json", "old public");
    const std::vector<OutputFile> files = {{dir_ / "proof.json", *c.proof}, {dir_ / "public.json", *c.pub}};
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Status s = WriteFilesAtomic(files);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(s.has_value()) << c.named;
    EXPECT_NE(s->message.find(c.named), std::string::npos) << s->message;
    EXPECT_EQ(Slurp(dir_ / "proof.json"), "old proof");
    EXPECT_EQ(Slurp(dir_ / "public.json"), "old public");
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"proof.json", "public.json", "sub"})) << c.named;
  }
}

// Sets or clears the immutable flag; false where the file system or the
// privileges do not allow it.
bool SetImmutable(const fs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// The second rename fails (an immutable public.json refuses it) after the first
// one replaced proof.json: the old proof is put back from its copy.
TEST_F(OutputTest, AFailedRenameIsUndone) {
  Put(dir_ / "proof.json", "old proof");
  Put(dir_ / "public.json", "old public");
  if (!SetImmutable(dir_ / "public.json", true)) GTEST_SKIP() << "no immutable files here (needs root on ext4 or similar)";
  const std::vector<OutputFile> files = {{dir_ / "proof.json", "new proof"}, {dir_ / "public.json", "new public"}};
  const Status s = WriteFilesAtomic(files);
  SetImmutable(dir_ / "public.json", false);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->message.find("rename"), std::string::npos) << s->message;
  EXPECT_EQ(s->message.find("could not be put back"), std::string::npos) << s->message;
  EXPECT_EQ(Slurp(dir_ / "proof.json"), "old proof");
  EXPECT_EQ(Slurp(dir_ / "public.json"), "old public");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"proof.json", "public.json", "sub"}));
}

}  // namespace
}  // namespace g16::prover
