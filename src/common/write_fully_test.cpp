/*
 * Tests writeFully on pipes. One pipe is non-blocking and is given far more than it holds while a
 * thread drains it, so the write must wait through EAGAIN. The other has its read end closed and
 * SIGPIPE ignored, so the write fails instead of ending the process.
 */
#include "common/write_fully.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

namespace {

TEST(WriteFully, WritesEverythingThroughAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const std::string bytes(1 << 20, 'x');  // far more than a pipe holds
  std::string read;
  std::thread reader([&] {
    char buffer[4096];
    while (read.size() < bytes.size()) {
      // The read end is non-blocking too, so this thread spins on empty reads.
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        read.append(buffer, static_cast<std::size_t>(n));
      }
    }
  });
  EXPECT_TRUE(writeFully(fds[1], bytes));
  reader.join();
  EXPECT_EQ(read, bytes);
  close(fds[0]);
  close(fds[1]);
}

TEST(WriteFully, FailsWhenTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(writeFully(fds[1], "report\n"));
  std::signal(SIGPIPE, previous);
  close(fds[1]);
}

}  // namespace
