#include "base/line_output.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// A non-blocking pipe whose reads return what has been written so far, one read per write.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    ::fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(read_fd_);
    ::close(write_fd_);
  }
  int fd() const { return write_fd_; }
  std::string ReadAll() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(read_fd_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

TEST(LineOutputTest, WithoutBatchLinesAreWrittenAtOnce) {
  Pipe pipe;
  WriteLines(pipe.fd(), "one\n");
  EXPECT_EQ(pipe.ReadAll(), "one\n");
}

TEST(LineOutputTest, BatchHoldsLinesPerDescriptorUntilFlushedInOrder) {
  Pipe out, err;
  int first_line_calls = 0;
  {
    LineBatch batch([&] { ++first_line_calls; });
    WriteLines(out.fd(), "a1\n");
    WriteLines(err.fd(), "b1\n");
    WriteLines(out.fd(), "a2\n");
    EXPECT_EQ(first_line_calls, 1);
    EXPECT_EQ(out.ReadAll(), "");
    EXPECT_EQ(err.ReadAll(), "");

    LineBatch::FlushCurrent();
    EXPECT_EQ(out.ReadAll(), "a1\na2\n");
    EXPECT_EQ(err.ReadAll(), "b1\n");

    WriteLines(out.fd(), "a3\n");
    EXPECT_EQ(first_line_calls, 2);
  }
  // The batch flushes when it ends, and writes go straight out again.
  EXPECT_EQ(out.ReadAll(), "a3\n");
  WriteLines(out.fd(), "a4\n");
  EXPECT_EQ(out.ReadAll(), "a4\n");
}

TEST(LineOutputTest, WritesStayWithinPipeBufAndLongLinesGoAloneInOrder) {
  Pipe pipe;
  const std::string line = std::string(300, 'x') + "\n";
  const std::string long_line = std::string(PIPE_BUF + 10, 'L') + "\n";
  LineBatch batch;
  std::string lines;
  for (int i = 0; i < 20; ++i) {
    WriteLines(pipe.fd(), line);
    lines += line;
  }
  // 20 lines of 301 bytes do not fit one atomic pipe write: the first ones went out, whole.
  std::string early = pipe.ReadAll();
  EXPECT_FALSE(early.empty());
  EXPECT_LE(early.size(), static_cast<size_t>(PIPE_BUF));
  EXPECT_EQ(early.size() % line.size(), 0u);

  // A line longer than an atomic write goes out at once, after the lines held before it.
  WriteLines(pipe.fd(), long_line);
  EXPECT_EQ(early + pipe.ReadAll(), lines + long_line);

  WriteLines(pipe.fd(), "tail\n");
  EXPECT_EQ(pipe.ReadAll(), "");
  batch.Flush();
  EXPECT_EQ(pipe.ReadAll(), "tail\n");
}

TEST(LineOutputTest, NestedBatchCollectsThenOuterResumes) {
  Pipe pipe;
  LineBatch outer;
  WriteLines(pipe.fd(), "outer1\n");
  {
    LineBatch inner;
    WriteLines(pipe.fd(), "inner\n");
  }
  // The inner batch wrote its own lines when it ended; the outer one still holds its line.
  EXPECT_EQ(pipe.ReadAll(), "inner\n");
  WriteLines(pipe.fd(), "outer2\n");
  outer.Flush();
  EXPECT_EQ(pipe.ReadAll(), "outer1\nouter2\n");
}

TEST(LineOutputTest, ThreadsBatchIndependently) {
  Pipe pipe;
  LineBatch mine;
  WriteLines(pipe.fd(), "held\n");
  std::thread([&] { WriteLines(pipe.fd(), "other thread\n"); }).join();
  EXPECT_EQ(pipe.ReadAll(), "other thread\n");
  mine.Flush();
  EXPECT_EQ(pipe.ReadAll(), "held\n");
}

}  // namespace
}  // namespace base
