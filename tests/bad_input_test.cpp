// Inputs a user can give "FileStreamer", end to end through corvel-run:
// each has a clear outcome and loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestHost.hpp"

namespace Corvel {
namespace {

using Testing::ProcessResult;
using Testing::runCorvel;
using Testing::TempFile;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  return bytes;
}

// A source that cannot be opened or read is an error, named with the node,
// the file and the system's reason, not an empty stream.
TEST(BadInput, AnUnreadableSourceFailsTheRun) {
  const TempFile unreadable("secret");
  ASSERT_EQ(chmod(unreadable.path().c_str(), 0), 0);
  struct Case {
    std::string filename;
    std::string failure;
  };
  std::vector<Case> cases{
      {"nosuch.bin", R"(cannot open "nosuch.bin": No such file or directory)"},
      {"", R"(cannot open "": No such file or directory)"},
      {"/tmp", R"(cannot read "/tmp": Is a directory)"},
      // corvel-run's own memory, whose first page is not mapped: EIO.
      {"/proc/self/mem", R"(cannot read "/proc/self/mem": Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    const ProcessResult result = runCorvel(
        {"--stats", "FileStreamer name=f filename=\"" + c.filename + "\" blocksize=4 ! Printer"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "corvel-run: node \"f\" (FileStreamer): run threw: " + c.failure + "\n");
  }

  // A file the user may not read. Root reads anything through its two file
  // capabilities, so as root the run is made without them: still as root,
  // so that it reaches the build wherever it is (another user cannot enter
  // a home folder of mode 700), but held to the file's mode like its owner.
  std::vector<std::string> argv{
      Testing::corvelRunPath(),
      "FileStreamer name=f filename=\"" + unreadable.path() + "\" blocksize=4 ! Printer"};
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--inh-caps=-dac_override,-dac_read_search",
                               "--bounding-set=-dac_override,-dac_read_search"});
  }
  const TempFile said("");
  const int null = open("/dev/null", O_RDWR);
  const int err = open(said.path().c_str(), O_WRONLY);
  std::optional<int> status;
  {
    Testing::Child child(argv, null, null, err);
    close(null);
    close(err);
    status = child.wait(std::chrono::seconds(20));
  }
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  std::ifstream text(said.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>()),
            "corvel-run: node \"f\" (FileStreamer): run threw: cannot open \"" + unreadable.path() +
                "\": Permission denied\n");
}

TEST(BadInput, AFifoFedByAnotherProcessIsReadToItsEnd) {
  const std::string fifo = "/tmp/corvel-fifo-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = pattern(100000);
  const TempFile source(bytes);
  // The writer opens the FIFO once corvel-run does, and writes in pieces.
  // It holds none of the test's output, so a writer left over cannot keep
  // the test's reader waiting.
  const std::string writer =
      "(dd if='" + source.path() + "' of='" + fifo + "' bs=777 >/dev/null 2>&1 &)";
  ASSERT_EQ(std::system(writer.c_str()), 0);
  const ProcessResult result =
      runCorvel({"--stats", "FileStreamer filename=" + fifo + " blocksize=4096 ! Printer"});
  // If corvel-run never opened the FIFO, the writer still waits in its open:
  // a reader that comes and goes lets it through to a write that ends it.
  if (const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); reader >= 0) {
    close(reader);
  }
  unlink(fifo.c_str());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, Testing::asLines(bytes, 4096));
}

// Runs corvel-run printing `file` in blocks of 1 KiB into a pipe of one page
// that is not read until `change` has run. Once the pipe is full and
// corvel-run blocks in its write, the stream stands still at some offset
// into the file; change(offset) alters the file, and then the rest of the
// output is read.
std::string printWhileChanging(const std::string& file,
                               const std::function<void(std::uint64_t offset)>& change) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "<no pipe>";
  fcntl(ends[0], F_SETPIPE_SZ, 4096);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Testing::Child child(
      {Testing::corvelRunPath(), "FileStreamer filename=\"" + file + "\" blocksize=1024 ! Printer"},
      null, ends[1], 2);
  close(null);
  close(ends[1]);
  // Once it has printed, the only place it can block is its write.
  pollfd output{ends[0], POLLIN, 0};
  EXPECT_EQ(poll(&output, 1, 20000), 1) << "it printed nothing";
  EXPECT_TRUE(child.waitUntilBlocked(std::chrono::seconds(20))) << "it never blocked in its write";
  const std::optional<std::uint64_t> offset = child.offsetIn(file);
  EXPECT_TRUE(offset) << "it does not have " << file << " open";
  change(offset.value_or(0));
  std::string printed;
  char buffer[65536];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  const std::optional<int> status = child.wait(std::chrono::seconds(20));
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return printed;
}

// Cut 64 KiB past where the stream stands, the output ends there.
TEST(BadInput, AFileTruncatedWhileStreamedEndsWhereItNowEnds) {
  const std::string bytes = pattern(1 << 20);
  const TempFile file(bytes);
  std::uint64_t cut = 0;
  const std::string printed = printWhileChanging(file.path(), [&](std::uint64_t offset) {
    cut = (offset / 1024 + 64) * 1024;
    ASSERT_LT(cut, bytes.size()) << "it read " << offset << " bytes before its write blocked";
    ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(cut)), 0);
  });
  EXPECT_EQ(printed, Testing::asLines(bytes.substr(0, cut), 1024));
}

TEST(BadInput, AFileAppendedToWhileStreamedIsReadWithTheNewBytes) {
  const std::string bytes = pattern(262144);
  const TempFile file(bytes);
  const std::string more = pattern(100003).substr(3);
  const std::string printed = printWhileChanging(file.path(), [&](std::uint64_t offset) {
    ASSERT_LT(offset, bytes.size()) << "it read the whole file before its write blocked";
    std::ofstream(file.path(), std::ios::binary | std::ios::app) << more;
  });
  EXPECT_EQ(printed, Testing::asLines(bytes + more, 1024));
}

TEST(BadInput, ASparseFileBeyondFourGibibytesIsCountedExactly) {
  const std::string path = "/tmp/corvel-sparse-" + std::to_string(getpid()) + ".bin";
  const std::uint64_t size = (std::uint64_t{4} << 30) + 4099;
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  close(fd);
  const ProcessResult result =
      runCorvel({"--stats", "FileStreamer filename=" + path + " blocksize=4194304 ! Discard"});
  unlink(path.c_str());
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string expected = "Discard0: " + std::to_string(size / 4194304 + 1) + " elements, " +
                               std::to_string(size) + " bytes";
  EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

TEST(BadInput, PathsWithSpacesAndNonAsciiBytesAreOpenedAsGiven) {
  for (const std::string suffix : {" with spaces", "-\xc3\xa9t\xc3\xa9", "-\xff\xfe raw"}) {
    const TempFile file("named", suffix);
    const ProcessResult result =
        runCorvel({"FileStreamer filename=\"" + file.path() + "\" blocksize=100 ! Printer"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "named\n") << suffix;
  }
}

// A block takes the memory of what is read into it, not of its size.
TEST(BadInput, AOneByteFileWithTheLargestBlocksize) {
  const TempFile file("x");
  const ProcessResult result = runCorvel(
      {"--stats", "FileStreamer filename=" + file.path() + " blocksize=2147483647 ! Printer"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "x\n");
  EXPECT_NE(result.err.find("Printer0: 1 element, 1 byte in "), std::string::npos) << result.err;
#if !defined(CORVEL_ASAN) && !defined(CORVEL_TSAN)
  EXPECT_LT(result.maxResidentKiB, 16 * 1024);
#endif
}

// A read that fails halfway through the file fails the run: the lines read
// before it stay printed, whole, and the rest is not lost in silence.
TEST(BadInput, AReadErrorHalfwayFailsTheRun) {
#ifdef CORVEL_TSAN
  GTEST_SKIP() << "ThreadSanitizer's runtime takes read() itself";
#endif
  const std::string bytes = pattern(1 << 16);
  const TempFile file(bytes, ".eio");
  ASSERT_EQ(setenv("LD_PRELOAD", Testing::readFaultPath().c_str(), 1), 0);
  ASSERT_EQ(setenv("CORVEL_TEST_EIO_AT", "16384", 1), 0);
  ASSERT_EQ(setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1), 0);
  const ProcessResult result =
      runCorvel({"FileStreamer name=f filename=\"" + file.path() + "\" blocksize=4096 ! Printer"});
  unsetenv("LD_PRELOAD");
  unsetenv("CORVEL_TEST_EIO_AT");
  unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "corvel-run: node \"f\" (FileStreamer): reading its output for node "
            "\"Printer0\" (Printer) threw: cannot read \"" +
                file.path() + "\": Input/output error\n");
  std::string lines;
  for (std::size_t at = 0; at < 16384; at += 4096) lines += bytes.substr(at, 4096) + "\n";
  EXPECT_EQ(result.out.substr(0, std::min(result.out.size(), lines.size())),
            lines.substr(0, std::min(result.out.size(), lines.size())));
  EXPECT_LT(result.out.size(), bytes.size());
}

// When the block cannot be had (here, `ulimit -v 1000000`), the report names
// the setting and the size.
TEST(BadInput, ABlockThatCannotBeAllocatedNamesTheSetting) {
#if defined(CORVEL_ASAN) || defined(CORVEL_TSAN)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit in the limit";
#endif
  const TempFile file("0123456789");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = rlim_t{1000000} * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const ProcessResult result = runCorvel(
      {"FileStreamer name=f filename=" + file.path() + " blocksize=2147483647 ! Printer"});
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "corvel-run: node \"f\" (FileStreamer): run threw: setting \"blocksize\" = "
            "\"2147483647\": cannot allocate a block of 2 GiB (out of memory)\n");
}

TEST(BadInput, SettingsBeyondThirtyTwoBitsAreRefused) {
  for (const char* blocksize :
       {"2147483648", "-2147483649", "4294967300", "99999999999999999999"}) {
    const ProcessResult result =
        runCorvel({std::string("FileStreamer filename=x blocksize=") + blocksize + " ! Discard"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, std::string("corvel-run: node \"FileStreamer0\" (FileStreamer): setting "
                                      "\"blocksize\" = \"") +
                              blocksize + "\" is out of 32-bit range\n");
  }
}

}  // namespace
}  // namespace Corvel
