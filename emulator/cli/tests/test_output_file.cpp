// Output files: the image is never overwritten, "-" is standard output,
// destinations that cannot be written are refused when opened (before a
// run), a failed write is an error with its reason, and until commit() the
// file at the destination stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "output_file.h"

namespace tavrel::emu {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Runs `body` in a child process and returns its exit status (for what
// changes process-wide state: file size limits, standard descriptors).
int inChild(const std::function<int()> &body) {
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
      rc = 101;
    }
    _exit(rc);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrel-output-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ / "Tavrel.elf";
    put(image_,
        "\x7f"
        "ELF image bytes");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Files in the directory other than the ones the test made.
  std::vector<std::string> strays(const std::vector<std::string> &known) const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }
  std::vector<KeptPath> keepImage() const { return {{image_.string(), "the image"}}; }

  fs::path dir_;
  fs::path image_;
};

std::string openError(const std::string &path, const std::vector<KeptPath> &keep) {
  try {
    OutputFile f = OutputFile::open("--json", path, keep);
    return "";
  } catch (const OutputError &e) {
    return e.what();
  }
}

TEST_F(OutputFileTest, TheImageIsRefusedHoweverItIsNamed) {
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(image_, dir_ / "hard-link.elf");
  fs::create_symlink(image_, dir_ / "sym-link.elf");
  const std::string cwdRelative = fs::relative(image_, fs::current_path()).string();
  const std::string names[] = {
      image_.string(),
      (dir_ / "." / "Tavrel.elf").string(),
      (dir_ / "sub" / ".." / "Tavrel.elf").string(),
      (dir_ / "hard-link.elf").string(),  // another name, the same inode
      (dir_ / "sym-link.elf").string(),
      cwdRelative,
  };
  for (const std::string &n : names) {
    const std::string err = openError(n, keepImage());
    EXPECT_NE(err.find("--json " + n + ": that is the image"), std::string::npos)
        << n << ": " << err;
  }
  EXPECT_EQ(slurp(image_),
            "\x7f"
            "ELF image bytes");
  EXPECT_TRUE(strays({"Tavrel.elf", "sub", "hard-link.elf", "sym-link.elf"}).empty());
}

TEST_F(OutputFileTest, SamePathByInodeOrByNormalisedName) {
  fs::create_hard_link(image_, dir_ / "other-name");
  EXPECT_TRUE(samePath(image_.string(), (dir_ / "other-name").string()));
  EXPECT_FALSE(samePath(image_.string(), (dir_ / "missing").string()));
  // Neither exists: compared by name.
  EXPECT_TRUE(samePath((dir_ / "a" / ".." / "x.json").string(), (dir_ / "x.json").string()));
  EXPECT_FALSE(samePath((dir_ / "x.json").string(), (dir_ / "y.json").string()));
  // A copy is another file.
  fs::copy_file(image_, dir_ / "copy");
  EXPECT_FALSE(samePath(image_.string(), (dir_ / "copy").string()));
}

TEST_F(OutputFileTest, DashIsStandardOutput) {
  OutputFile f = OutputFile::open("--json", "-", keepImage());
  EXPECT_TRUE(f.isStandardOutput());
  EXPECT_EQ(&f.stream(), &std::cout);
  EXPECT_TRUE(strays({"Tavrel.elf"}).empty());  // no file named "-"
  EXPECT_FALSE(fs::exists("-"));
}

TEST_F(OutputFileTest, UnusableDestinationsAreFoundWhenOpened) {
  fs::create_directory(dir_ / "a-directory");
  put(dir_ / "plain-file", "x");
  struct Row {
    std::string path;
    std::string message;
  };
  std::vector<Row> rows = {
      {(dir_ / "no-such-dir" / "out.json").string(), "No such file or directory"},
      {(dir_ / "a-directory").string(), "is a directory"},
      {(dir_ / "plain-file" / "out.json").string(), "is not a directory"},
      {"/sys/out.json", "cannot create a file in /sys"},  // refused even to root
  };
  fs::create_symlink(dir_ / "plain-file", dir_ / "link");
  rows.push_back({(dir_ / "link").string(), "is a symbolic link"});
  // A file without any write permission bit is meant to stay, whoever runs
  // the tool (root included).
  put(dir_ / "read-only-file", "old");
  fs::permissions(dir_ / "read-only-file",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  rows.push_back({(dir_ / "read-only-file").string(), "is read-only"});
  if (geteuid() != 0) {  // permissions do not stop root
    fs::create_directory(dir_ / "read-only-dir");
    fs::permissions(dir_ / "read-only-dir", fs::perms::owner_read | fs::perms::owner_exec);
    rows.push_back({(dir_ / "read-only-dir" / "out.json").string(), "Permission denied"});
  }
  for (const Row &r : rows) {
    const std::string err = openError(r.path, keepImage());
    EXPECT_NE(err.find("--json " + r.path), std::string::npos) << r.path << ": " << err;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.path << ": " << err;
  }
  EXPECT_EQ(slurp(dir_ / "plain-file"), "x");
  EXPECT_EQ(slurp(dir_ / "read-only-file"), "old");
}

TEST_F(OutputFileTest, ControlBytesInAPathAreShownEscaped) {
  const std::string path = (dir_ / "no\x1b[2Jdir" / "out\x07.json").string();
  const std::string err = openError(path, {});
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  EXPECT_NE(err.find("no\\x1B[2Jdir"), std::string::npos) << err;
  EXPECT_NE(err.find("out\\x07.json"), std::string::npos) << err;
}

TEST_F(OutputFileTest, CommitReplacesTheFileAtOnce) {
  const fs::path out = dir_ / "out.json";
  put(out, "old contents");
  {
    OutputFile f = OutputFile::open("--json", out.string(), keepImage());
    f.stream() << "new contents";
    f.stream().flush();
    // Written so far, but not at the destination.
    EXPECT_EQ(slurp(out), "old contents");
    f.commit();
  }
  EXPECT_EQ(slurp(out), "new contents");
  EXPECT_TRUE(strays({"Tavrel.elf", "out.json"}).empty());
}

TEST_F(OutputFileTest, NewFileGetsTheUsualPermissions) {
  const fs::path out = dir_ / "fresh.json";
  const mode_t mask = umask(022);
  {
    OutputFile f = OutputFile::open("--json", out.string());
    f.stream() << "{}";
    f.commit();
  }
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0644u);  // not the private mode of a temporary file
}

TEST_F(OutputFileTest, ARunThatFailsLeavesTheOldFileUntouched) {
  const fs::path out = dir_ / "out.json";
  put(out, "old contents");
  {
    OutputFile f = OutputFile::open("--json", out.string(), keepImage());
    f.stream() << std::string(200000, 'x');  // past the buffer: on disk in the temporary file
    EXPECT_TRUE(f.discard());                // an earlier file is still there
  }
  {
    OutputFile f = OutputFile::open("--json", out.string(), keepImage());
    f.stream() << "half";
    // Destroyed without commit(), as when the run throws.
  }
  EXPECT_EQ(slurp(out), "old contents");
  EXPECT_TRUE(strays({"Tavrel.elf", "out.json"}).empty());
  // Nothing was there before: nothing is there after.
  {
    OutputFile f = OutputFile::open("--json", (dir_ / "never.json").string());
    f.stream() << "half";
    EXPECT_FALSE(f.discard());
  }
  EXPECT_FALSE(fs::exists(dir_ / "never.json"));
}

TEST_F(OutputFileTest, AFullDeviceIsAnErrorWithItsReason) {
  for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    OutputFile f = OutputFile::open("--json", "/dev/full");
    f.stream() << std::string(size, 'x');
    bool threw = false;
    try {
      f.commit();
    } catch (const OutputError &e) {
      threw = true;
      EXPECT_NE(
          std::string(e.what()).find("--json /dev/full: cannot write: No space left on device"),
          std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(threw) << size;
    EXPECT_FALSE(f.good());
  }
}

TEST_F(OutputFileTest, AWriteFailureOnAFileKeepsTheOldOne) {
  // A file size limit makes the writes to the temporary file fail (EFBIG)
  // as a full disk would.
  const fs::path out = dir_ / "out.json";
  put(out, "old contents");
  const std::string path = out.string();
  const int rc = inChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    OutputFile f = OutputFile::open("--json", path);
    f.stream() << std::string(100000, 'x');
    try {
      f.commit();
    } catch (const OutputError &e) {
      const std::string m = e.what();
      return m.find("cannot write: File too large") != std::string::npos &&
                     m.find("left as it was") != std::string::npos
                 ? 0
                 : 2;
    }
    return 3;  // committed: the failure was missed
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(out), "old contents");
  EXPECT_TRUE(strays({"Tavrel.elf", "out.json"}).empty());
}

TEST_F(OutputFileTest, APipeWithoutReaderIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string err = openError(fifo.string(), {});
  EXPECT_NE(err.find("a pipe with no reader"), std::string::npos) << err;
}

// A reader that opened the pipe and then takes nothing must not hold the
// run for good: the output fails with the reason after the stall limit.
TEST_F(OutputFileTest, APipeWhoseReaderNeverReadsFailsInsteadOfBlocking) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile f = OutputFile::open("--json", fifo.string());
  f.stream() << std::string(1 << 20, 'x');  // far more than a pipe holds
  std::string err;
  try {
    f.commit();
  } catch (const OutputError &e) {
    err = e.what();
  }
  ::close(reader);
  EXPECT_NE(err.find("nothing was read from it for 10 s"), std::string::npos) << err;
}

TEST_F(OutputFileTest, ADeviceIsWrittenAsItIs) {
  OutputFile f = OutputFile::open("--json", "/dev/null");
  f.stream() << std::string(100000, 'x');
  f.commit();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(StandardOutput, AFullStandardOutputIsReported) {
  const int rc = inChild([] {
    const int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 1);
    std::cout << std::string(100, 'x') << "\n";
    std::string why;
    if (flushStandardOutput(why)) return 3;
    if (why.find("cannot write to standard output: No space left on device") != std::string::npos)
      return 0;
    std::fprintf(stderr, "got: %s\n", why.c_str());
    return 2;
  });
  EXPECT_EQ(rc, 0);
  const int ok = inChild([] {
    const int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    std::cout << "fine\n";
    std::string why;
    return flushStandardOutput(why) ? 0 : 2;
  });
  EXPECT_EQ(ok, 0);
}

TEST(StandardOutput, AClosedDescriptorIsNotReused) {
  const int rc = inChild([] {
    close(1);
    const ClosedStreams c = reserveStandardStreams();
    if (!c.out || c.in || c.err) return 2;
    if (fcntl(1, F_GETFD) == -1) return 3;
    const int fd = open("/dev/null", O_WRONLY);
    return fd > 2 ? 0 : 4;  // a file opened now does not become standard output
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tavrel::emu
