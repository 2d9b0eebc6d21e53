/*
 * Runs writeOutput on its own thread against a pipe or /dev/full and checks three things: output
 * arrives complete and in order while the producer runs far ahead of the reader, queueOutput
 * blocks only past the queue's limit, and a failed write ends the run. In the failure test, EPIPE
 * and ENOSPC must give different outcomes, and only EPIPE raises the eventfd. Each test closes the
 * queue before joining the writer, and closes the pipe's write end before joining the reader.
 */
#include "output/writer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Stops when read returns 0, which needs every write end closed, or when read fails.
std::string readUntilEnd(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits up to a few seconds for `flag`: long enough for any machine, and a test that would
// otherwise hang fails instead.
bool becomesTrue(const std::atomic<bool>& flag) {
  for (int i = 0; i < 500 && !flag; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return flag;
}

TEST(Writer, WritesEverythingInOrderWhileTheProducerNeverWaitsForTheReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The lines come to about 2.2 MB (20000 of roughly 112 bytes), well under the 64 MiB limit, so
  // the producer should finish with no reader running.
  OutputQueue queue(64 << 20);
  WriteOutcome outcome;
  std::thread writer([&] { outcome = writeOutput(queue, fds[1]); });

  // Far more than the pipe holds, queued while nobody reads.
  std::string expected;
  std::atomic<bool> queued = false;
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      std::string text = "report " + std::to_string(i) + std::string(100, '.') + "\n";
      expected += text;
      queueOutput(queue, text);
      EXPECT_TRUE(text.empty());
    }
    queued = true;
  });
  EXPECT_TRUE(becomesTrue(queued));
  closeOutput(queue);
  std::string read;
  // The reader starts only after everything is queued and the queue is closed.
  std::thread reader([&] { read = readUntilEnd(fds[0]); });
  producer.join();
  writer.join();
  // Without this close the reader would never see end of file.
  close(fds[1]);
  reader.join();
  EXPECT_EQ(read.size(), expected.size());
  EXPECT_TRUE(read == expected);
  EXPECT_EQ(outcome.bytes, expected.size());
  EXPECT_FALSE(outcome.readerGone);
  EXPECT_EQ(outcome.error, 0);
  close(fds[0]);
}

TEST(Writer, TheProducerWaitsOnlyBeyondTheLimit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The producer queues 64 chunks of 64 KiB, 4 MiB in all, four times this limit.
  OutputQueue queue(1 << 20);
  std::thread writer([&] { writeOutput(queue, fds[1]); });
  std::atomic<bool> queued = false;
  std::thread producer([&] {
    for (int i = 0; i < 64; ++i) {
      std::string text(64 << 10, 'x');  // 4 MiB in all
      queueOutput(queue, text);
    }
    queued = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(queued);  // the pipe and the limit hold far less than 4 MiB
  std::string read;
  std::thread reader([&] { read = readUntilEnd(fds[0]); });
  // Once the pipe is drained, the writer takes batches from the queue and the blocked producer can
  // go on.
  EXPECT_TRUE(becomesTrue(queued));
  closeOutput(queue);
  producer.join();
  writer.join();
  close(fds[1]);
  reader.join();
  EXPECT_EQ(read.size(), 4u << 20);
  close(fds[0]);
}

TEST(Writer, StopsWhenTheReaderGoesAwayOrAWriteFailsAndTellsOnlyOfTheReaderGone) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of ending the
  // process. The previous handler is restored at the end.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    int error;  // of the write
  };
  for (const Case& c : {Case{"reader gone", EPIPE}, Case{"disk full", ENOSPC}}) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    int fds[2] = {-1, -1};
    if (c.error == EPIPE) {
      ASSERT_EQ(pipe(fds), 0);
      // With the read end closed at once, the first write fails with EPIPE.
      close(fds[0]);
      fd = fds[1];
    } else {
      // Every write to /dev/full fails with ENOSPC.
      fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    // 100 chunks of 4 KiB are far beyond this 1 KiB limit.
    OutputQueue queue(1 << 10);
    WriteOutcome outcome;
    // Nonblocking, so eventfd_read below fails instead of hanging when nothing was added.
    const int readerGone = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(readerGone, 0);
    std::thread writer([&] { outcome = writeOutput(queue, fd, readerGone); });
    // Once the writer has stopped, nothing waits for it, however much is queued.
    for (int i = 0; i < 100; ++i) {
      std::string text(4096, 'x');
      queueOutput(queue, text);
    }
    closeOutput(queue);
    writer.join();
    EXPECT_EQ(outcome.readerGone, c.error == EPIPE);
    EXPECT_EQ(outcome.error, c.error == EPIPE ? 0 : ENOSPC);
    eventfd_t told = 0;
    // eventfd_read succeeds only when the counter is above zero, that is, only after the EPIPE
    // case.
    EXPECT_EQ(::eventfd_read(readerGone, &told) == 0, c.error == EPIPE);
    close(readerGone);
    close(fd);
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
