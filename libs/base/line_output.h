// Writing log lines to a file descriptor, one write(2) for many lines where a thread allows it.
//
// WriteLines writes whole lines to a descriptor, continuing after short writes. On a thread
// that holds a LineBatch, the lines are collected instead, per descriptor, and written when the
// batch is flushed, so that a thread serving many requests in one turn of its event loop writes
// their log lines with one call instead of one call each. A flushed write holds whole lines
// only and, when it holds more than one line, at most PIPE_BUF bytes, so lines written by
// different threads into one pipe never interleave. A thread's lines keep their order.
//
// Thread-safety: WriteLines may be called from any thread; a LineBatch belongs to the thread
// that made it and is used by that thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Writes `text` (whole lines) to `fd`, or adds it to this thread's LineBatch when it has one.
// Write errors are ignored: a log output has nobody left to report them to.
void WriteLines(int fd, std::string_view text);

// Collects this thread's WriteLines while it lives; flushes on destruction. Batches nest: the
// newest one collects, and the outer one collects again once the newest is gone.
class LineBatch {
 public:
  // `on_first_line` runs (on this thread) when the batch receives text while it holds none
  // since its last flush; an event loop schedules its Flush there.
  explicit LineBatch(std::function<void()> on_first_line = {});
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;
  ~LineBatch();

  // Writes what this batch holds.
  void Flush();
  // Flushes the batch this thread holds, if any.
  static void FlushCurrent();

 private:
  friend void WriteLines(int fd, std::string_view text);
  void Add(int fd, std::string_view text);

  std::function<void()> on_first_line_;
  std::vector<std::pair<int, std::string>> pending_;
  bool holds_text_ = false;
  LineBatch* outer_;
};

}  // namespace base
