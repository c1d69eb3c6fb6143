// Writes demo clients into the store as the stand service would, for scripts/bench: card N
// (client N) with an active session "S-demo-N" that began 70 minutes ago, for N from FIRST to
// FIRST+COUNT-1, from 8 writers at once.
//
//   seed_clients STORE_URL FIRST COUNT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/time.h"
#include "storage/client/client.h"
#include "storage/storage.h"

// Opens the store once and shares it between eight threads, which draw client offsets from a
// common counter until COUNT is reached. The first failed write raises a shared flag that stops
// them all and makes the exit status 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s STORE_URL FIRST COUNT\n", argv[0]);
    return 2;
  }
  const long first = std::atol(argv[2]);
  const long count = std::atol(argv[3]);
  const base::Context ctx = base::Context::Background();
  base::Result<std::shared_ptr<storage::Storager>> store = storage::client::New(ctx, argv[1]);
  if (!store) {
    std::fprintf(stderr, "seed_clients: %s\n", store.error().text().c_str());
    return 1;
  }
  // Taken once, 4,200 seconds back, so all the seeded sessions share the same start.
  const std::string started =
      base::Time::Unix(base::Time::Now().Unix() - 70 * 60, 0).FormatRFC3339();
  std::atomic<long> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      // The atomic increment gives each offset to one writer only. With FIRST=100 and COUNT=3,
      // offsets 0 to 2 become clients 100 to 102, and the writers that draw 3 or more stop.
      for (long i = next++; i < count && !failed; i = next++) {
        const std::string id = std::to_string(first + i);
        const std::string session = "S-demo-" + id;
        const std::pair<std::string, std::string> keys[] = {
            {"/store/clients/card/" + id, id},
            {"/store/clients/list/" + id, fmt::format(R"({{"id":{},"card":"{}"}})", id, id)},
            {"/store/clients/session/" + id, session},
            {"/store/sessions/" + session,
             fmt::format(R"({{"id":"{}","status":1,"client":{},"tariff_selector":1,"start":"{}"}})",
                         session, id, started)},
        };
        for (const auto& [key, value] : keys) {
          // The four keys are separate writes, so an error can leave a client partly seeded. The
          // break leaves only the key loop; the flag then ends the outer one, while other writers
          // finish the client they are on.
          if (base::Error err = (*store)->Set(ctx, key, value, {})) {
            std::fprintf(stderr, "seed_clients: %s: %s\n", key.c_str(), err.text().c_str());
            failed = true;
            break;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  return failed ? 1 : 0;
}
