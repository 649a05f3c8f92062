/*
 * Runs writeAll on real descriptors: a pipe drained by a second thread, /dev/full, and the invalid
 * descriptor -1.
 */
#include "WriteAll.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace Corvel::Host {
namespace {

// More than a pipe holds, so that the writes come back short.
TEST(WriteAll, WritesEveryByteThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string received;
  // The reader has to run alongside: with nobody draining the pipe, writeAll would block once it
  // filled up.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  EXPECT_EQ(writeAll(ends[1], bytes), 0);
  // Closing the write end lets read() return 0, which ends the reader's loop; joining first would
  // wait forever.
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received, bytes);
}

TEST(WriteAll, ReturnsTheErrorOfTheWriteThatFailed) {
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(writeAll(full, "bytes"), ENOSPC);
  close(full);
  EXPECT_EQ(writeAll(-1, "bytes"), EBADF);
  EXPECT_EQ(writeAll(-1, ""), 0);  // nothing to write, nothing written
}

}  // namespace
}  // namespace Corvel::Host
