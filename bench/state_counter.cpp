// Counts the messages that arrive on a queue topic, for scripts/bench to check that every state
// report the gateway accepted was relayed. Subscribes to TOPIC on the queue at URL, writes
// "ready" on standard output once subscribed, and from then on keeps the running count in FILE
// (replaced whole, so a reader never sees half a number) until SIGINT or SIGTERM.
//
//   state_counter URL TOPIC FILE
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "queue/queue.h"

namespace {

void WriteCount(const std::string& file, uint64_t count) {
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << count << '\n';
  }
  std::rename(tmp.c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL TOPIC FILE\n", argv[0]);
    return 2;
  }
  const std::string file = argv[3];
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  base::Context ctx = base::Context::Background();
  auto [sub_ctx, cancel] = base::WithCancel(ctx);
  base::Result<std::unique_ptr<queue::Queuer>> q = queue::New(ctx, argv[1]);
  if (!q) {
    std::fprintf(stderr, "state_counter: %s\n", q.error().text().c_str());
    return 1;
  }
  std::atomic<uint64_t> count{0};
  if (base::Error err = (*q)->Subscribe(sub_ctx, argv[2], [&](const base::Context&, const queue::Message&) {
        count.fetch_add(1, std::memory_order_relaxed);
      })) {
    std::fprintf(stderr, "state_counter: %s\n", err.text().c_str());
    return 1;
  }
  WriteCount(file, 0);
  std::printf("ready\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    uint64_t written = 0;
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const uint64_t now = count.load(); now != written) WriteCount(file, written = now);
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  writer.join();
  cancel();
  (*q)->Close();
  WriteCount(file, count.load());
  return 0;
}
