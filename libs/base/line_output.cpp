/*
 * Sends log text to a descriptor at once, or gathers it in the thread's newest LineBatch. The
 * thread-local pointer names that batch, and each batch remembers the one before it, so nested
 * batches must be destroyed in reverse order of their making.
 */
#include "base/line_output.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {

thread_local LineBatch* current_batch = nullptr;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteLines(int fd, std::string_view text) {
  if (text.empty()) return;
  if (LineBatch* batch = current_batch) return batch->Add(fd, text);
  WriteAll(fd, text);
}

LineBatch::LineBatch(std::function<void()> on_first_line)
    : on_first_line_(std::move(on_first_line)), outer_(current_batch) {
  current_batch = this;
}

LineBatch::~LineBatch() {
  Flush();
  current_batch = outer_;
}

void LineBatch::Add(int fd, std::string_view text) {
  std::string* held = nullptr;
  for (auto& [f, t] : pending_) {
    if (f == fd) held = &t;
  }
  if (held == nullptr) held = &pending_.emplace_back(fd, std::string()).second;
  // Earlier text goes out first, which keeps the order and the PIPE_BUF limit. With a limit of
  // 4096, 4000 held bytes and 200 new ones cause a write, and the 200 start a new buffer.
  if (!held->empty() && held->size() + text.size() > PIPE_BUF) {
    WriteAll(fd, *held);
    held->clear();
  }
  if (text.size() >= PIPE_BUF) {
    // Alone in its write, as without a batch.
    WriteAll(fd, text);
    return;
  }
  held->append(text);
  if (!holds_text_) {
    holds_text_ = true;
    if (on_first_line_) on_first_line_();
  }
}

void LineBatch::Flush() {
  // Cleared so that the next text added runs on_first_line_ again.
  holds_text_ = false;
  for (auto& [fd, text] : pending_) {
    if (text.empty()) continue;
    WriteAll(fd, text);
    text.clear();
  }
}

void LineBatch::FlushCurrent() {
  if (LineBatch* batch = current_batch) batch->Flush();
}

}  // namespace base
