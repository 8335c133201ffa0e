/*
 * Tests for the log. Fatal is checked to write a line with a date-and-time prefix and then exit
 * with code 1. Println is checked to keep each line whole when several threads write lines longer
 * than a pipe takes in one write.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"

namespace {

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(platform::log::Fatal("cannot start"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot start\n$");
}

TEST(Log, KeepsLinesWholeAcrossThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedErr = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);

  // Read concurrently so that long lines cannot fill the pipe and block the writers.
  std::string captured;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) captured.append(buf, static_cast<size_t>(n));
  });
  const std::string payload(100000, 'x');  // longer than the pipe takes in one write
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) platform::log::Println(std::to_string(t) + payload);
    });
  }
  for (auto& w : writers) w.join();
  // Restoring stderr closes the pipe's last write end, so the reader's read returns 0 and the
  // reader can be joined.
  dup2(savedErr, STDERR_FILENO);
  close(savedErr);
  reader.join();
  close(fds[0]);

  size_t lines = 0;
  size_t pos = 0;
  while (pos < captured.size()) {
    const size_t nl = captured.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = captured.substr(pos, nl - pos);
    // The prefix is 19 characters of date and time plus a space, giving 20; the thread digit adds
    // 1, so the payload starts at offset 21.
    ASSERT_EQ(line.size(), 20 + 1 + payload.size());
    EXPECT_EQ(line.substr(21), payload);
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 80u);
}

}  // namespace
