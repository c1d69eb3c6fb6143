// One info line with three fields through each line format into a file, and the same with the
// Loki sink attached (its server accepts connections but never answers, as a stuck Loki would).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "clog/guid.h"
#include "clog/json_formatter.h"
#include "clog/logger.h"
#include "clog/loki_sink.h"
#include "clog/text_formatter.h"
#include "lokihook/hook.h"

namespace {

// A scratch file under /tmp, removed when done.
class ScratchFile {
 public:
  // The name is unlinked as soon as the file is open, so the file lives only through its
  // descriptor and disappears even if the benchmark crashes.
  ScratchFile() {
    // Must be a writable array, since mkstemp replaces the six X characters in place.
    char path[] = "/tmp/clog_bench_XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    ::fcntl(fd_, F_SETFL, O_APPEND);
  }
  ~ScratchFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Called once before the timed loop, so making the GUID and attaching the fields are not part of
// the cost per line.
clog::LogEntry EntryWithFields(std::shared_ptr<clog::Logger> logger) {
  return clog::LogEntry(std::move(logger), nullptr)
      .WithFields({{"func", "api.usecase.CheckSession"},
                   {"guid", clog::NewGUID()},
                   {"session", "7f3c9a 12"}});
}

void RunLines(benchmark::State& state, std::unique_ptr<clog::Formatter> formatter) {
  // Declared before the logger and the entry, so it is destroyed after them and the descriptor the
  // logger writes to stays open while they exist.
  ScratchFile file;
  auto logger = std::make_shared<clog::Logger>(clog::Level::kInfo, std::move(formatter),
                                               clog::FdOutput(file.fd()), false);
  clog::LogEntry entry = EntryWithFields(logger);
  for (auto _ : state) entry.Infof("session charge is {}", 1250);
  // Each iteration logs one line, so the reported items per second are lines per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_TextLine(benchmark::State& state) {
  RunLines(state, std::make_unique<clog::TextFormatter>(false));
}
void BM_JsonLine(benchmark::State& state) {
  RunLines(state, std::make_unique<clog::JsonFormatter>());
}

void BM_TextLineWithLokiSink(benchmark::State& state) {
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back into addr.
  // Nothing calls accept: the kernel completes connections from the backlog, and a client then
  // waits for a reply that never comes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  lokihook::Config config;
  // sin_port is in network byte order, hence ntohs before it is printed into the URL.
  config.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/loki/api/v1/push";
  config.labels = clog::LokiLabels("bench", {{"app", "tolldesk"}});
  config.batch_size = 1000;
  auto hook = lokihook::NewHook(&config);
  if (!hook) {
    state.SkipWithError(hook.error().text().c_str());
    return;
  }
  ScratchFile file;
  auto logger = std::make_shared<clog::Logger>(clog::Level::kInfo,
                                               std::make_unique<clog::TextFormatter>(false),
                                               clog::FdOutput(file.fd()), false);
  logger->AddHook(std::make_shared<clog::LokiSink>(std::move(*hook)));
  clog::LogEntry entry = EntryWithFields(logger);
  for (auto _ : state) entry.Infof("session charge is {}", 1250);
  state.SetItemsProcessed(state.iterations());
  // The entry was built on the logger, so it is replaced first; the reset then drops this
  // function's own reference, all before the listener closes.
  entry = clog::LogEntry(nullptr, nullptr);
  logger.reset();
  ::close(listener);
}

BENCHMARK(BM_TextLine);
BENCHMARK(BM_JsonLine);
// Uses the same formatter, level and message as BM_TextLine, so the difference between the two is
// what the sink adds to a logging call.
BENCHMARK(BM_TextLineWithLokiSink);

}  // namespace

BENCHMARK_MAIN();
