// Loads 100,000 keys of about 1 KB under one prefix from a real etcd into the prefix cache and
// reports the load rate, the resident memory the mirror adds per key against the raw bytes,
// and the rate of cache lookups from two threads.
//
//   cache_load_bench [keys] [value bytes]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/url.h"
#include "storage/cache/cache.h"
#include "storage/etcd/client.h"
#include "support/etcd_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The second field of statm is the resident size in pages, so it is multiplied by the page size to
// get bytes. The zeros remain if the file cannot be read, and the result is then 0.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Padding to eight digits keeps the keys equally long: Key(42) is /store/bench/00000042, 21 bytes.
// The fill and the readers both build keys here, so lookups ask for names that were stored.
std::string Key(int i) { return fmt::format("/store/bench/{:08}", i); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const size_t value_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;

  // Raises etcd's storage quota to 4 GiB, above its default, to leave room for larger key counts
  // and values.
  auto server = testsupport::EtcdServer::Start({"--quota-backend-bytes=4294967296"});
  if (!server) {
    fmt::print(stderr, "etcd: {}\n", server.error().text());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto url = base::ParseURL((*server)->url());
  auto client = storage::etcd::Client::New(ctx, *url);
  if (!client || !(*client)->IsOnline()) {
    fmt::print(stderr, "client not connected\n");
    return 1;
  }
  auto conn = storage::etcd::Conn::Dial(ctx, {(*server)->endpoint()}, std::chrono::seconds(2));
  if (!conn) return 1;

  // Fill etcd in transactions of 128 puts (etcd's default limit of operations per request).
  std::string value(value_size, 'v');
  size_t raw = 0;
  const auto fill_start = Clock::now();
  // The inner loop advances i, so the last transaction takes what is left: 100,000 keys make 781
  // full transactions and one of 32.
  for (int i = 0; i < n;) {
    storage::etcd::pb::TxnRequest txn;
    for (int j = 0; j < 128 && i < n; ++j, ++i) {
      auto* put = txn.add_success()->mutable_request_put();
      put->set_key(Key(i));
      value[0] = static_cast<char>('a' + i % 26);
      put->set_value(value);
      // With the defaults this adds 21 + 1000 = 1021 bytes per key, which puts the printed limit
      // at 1.5 * 1021 + 100 = 1631.5.
      raw += put->key().size() + put->value().size();
    }
    if (auto r = (*conn)->Txn(ctx, txn); !r) {
      fmt::print(stderr, "fill: {}\n", r.error().text());
      return 1;
    }
  }
  fmt::print("filled {} keys in {:.1f} s\n", n,
             std::chrono::duration<double>(Clock::now() - fill_start).count());

  // Read after the fill, so that the client, the connection and the fill's own buffers are already
  // in the baseline.
  const long rss_before = ResidentBytes();
  const auto load_start = Clock::now();
  auto made = (*client)->Cache(ctx, storage::Cache{}, {"/store/bench/"});
  if (!made) return 1;
  std::shared_ptr<storage::Cacher> cache = *made;
  while (!cache->IsWarm()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken once IsWarm has turned true, so the time covers the Cache call and the wait, to about
  // the 1 ms of the poll.
  const double load_s = std::chrono::duration<double>(Clock::now() - load_start).count();
  const long rss_after = ResidentBytes();
  // A failed listing is reported as 0 mirrored keys and does not end the run.
  const size_t mirrored =
      cache->Keys(ctx, "/store/bench/").value_or(std::vector<std::string>{}).size();

  const double per_key = static_cast<double>(rss_after - rss_before) / n;
  const double raw_per_key = static_cast<double>(raw) / n;
  fmt::print("load: {} keys mirrored in {:.3f} s = {:.0f} keys/s\n", mirrored, load_s, n / load_s);
  fmt::print(
      "memory: {:.0f} bytes/key resident added, raw {:.0f} bytes/key, limit {:.0f} "
      "(1.5x raw + 100)\n",
      per_key, raw_per_key, 1.5 * raw_per_key + 100);

  // Lookups from two threads for one second.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      // Fixed seeds, 1 and 2, give each thread its own sequence, repeated from run to run.
      std::mt19937 rng(t + 1);
      std::uniform_int_distribution<int> pick(0, n - 1);
      std::vector<std::string> keys;
      // Keys are drawn and formatted ahead, to keep that work out of the lookup loop.
      for (int i = 0; i < 4096; ++i) keys.push_back(Key(pick(rng)));
      uint64_t count = 0;
      uint64_t missed = 0;
      // The flag is checked once per pass of 4096 keys. Relaxed order is enough because it
      // publishes no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        for (const std::string& key : keys) {
          if (!cache->Get(ctx, key)) ++missed;
        }
        count += keys.size();
      }
      // Totals are added once per thread, so the loop itself does not contend for the shared
      // counters.
      lookups += count;
      misses += missed;
    });
  }
  const auto get_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& r : readers) r.join();
  // Measured after the joins, so the passes finished after stop was set have their time counted
  // too.
  const double get_s = std::chrono::duration<double>(Clock::now() - get_start).count();
  fmt::print("lookups: {:.2f} M/s from 2 threads ({} misses)\n", lookups / get_s / 1e6,
             misses.load());

  cancel();
  cache.reset();
  client->reset();
  return 0;
}
