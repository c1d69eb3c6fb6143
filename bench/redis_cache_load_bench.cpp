// Loading one prefix of 100,000 keys (about 1 KB each) from Redis into the prefix cache, from
// the cache's creation until it reports itself warm. Reports keys per second.
//
// Needs redis-server on the PATH; the server is started on a free loopback port for the run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/url.h"
#include "redis/client.h"
#include "storage/redis/client.h"
#include "support/redis/redis_server.h"

namespace {

// Must stay a multiple of kWriteBatch: the fill sends whole batches only, here 100 pipelines of
// 1,000 SETs, and a remainder would put extra keys on the server and fail the count check after
// the load.
constexpr int kKeys = 100000;
constexpr size_t kValueSize = 1000;
constexpr int kWriteBatch = 1000;

// A server holding kKeys keys under store:sessions:, started once for both benchmarks.
testsupport::RedisServer* LoadedServer(benchmark::State& state) {
  // Set only once every batch is written, so a failed fill leaves it empty and the next call
  // starts over with a new server. It then lives until the process exits.
  static std::unique_ptr<testsupport::RedisServer> loaded;
  if (loaded) return loaded.get();
  auto server = testsupport::RedisServer::Start();
  if (!server) {
    state.SkipWithError(server.error().text().c_str());
    return nullptr;
  }
  redis::Options options;
  options.addrs = {(*server)->address()};
  auto writer = redis::Client::New(options);
  base::Context ctx;
  const std::string value(kValueSize, 'v');
  for (int begin = 0; begin < kKeys; begin += kWriteBatch) {
    std::vector<std::vector<std::string>> cmds;
    for (int i = begin; i < begin + kWriteBatch; ++i) {
      // The benchmarks ask the engine for these keys as /store/sessions/, so the two spellings
      // have to change together.
      cmds.push_back({"SET", "store:sessions:" + std::to_string(i), value});
    }
    if (auto done = writer->DoPipeline(ctx, cmds); !done) {
      state.SkipWithError(done.error().text().c_str());
      return nullptr;
    }
  }
  loaded = std::move(*server);
  return loaded.get();
}

// Times one cache per iteration by hand, so that the checks after the load stay out of the
// measurement.
void BM_RedisCacheLoad(benchmark::State& state) {
  testsupport::RedisServer* server = LoadedServer(state);
  if (server == nullptr) return;
  base::Context ctx;

  for (auto _ : state) {
    auto url = base::ParseURL(server->url());
    auto engine = storage::redis::Client::New(ctx, *url);
    auto [cache_ctx, cancel] = base::WithCancel(ctx);
    // Started after the engine is created, so only the cache's own creation and load are counted.
    auto start = std::chrono::steady_clock::now();
    auto cache = (*engine)->Cache(cache_ctx, storage::Cache{}, {"/store/sessions/"});
    if (!cache) {
      state.SkipWithError(cache.error().text().c_str());
      return;
    }
    // Bounds the wait for a cache that never warms; the IsWarm check below then turns the timeout
    // into an error. Polling each millisecond adds roughly that much to a result at worst.
    const auto deadline = start + std::chrono::minutes(2);
    while (!(*cache)->IsWarm() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed.count());
    auto keys = (*cache)->Keys(ctx, "/store/sessions/");
    if (!(*cache)->IsWarm() || !keys || keys->size() != static_cast<size_t>(kKeys)) {
      state.SkipWithError("the cache did not load every key");
    }
    // Ends this iteration's cache context before the next iteration builds another cache on the
    // same server.
    cancel();
  }
  // kIsRate divides by the manually reported time: three loads of 0.5 s each give 300,000 / 1.5 =
  // 200,000 keys per second.
  state.counters["keys_per_second"] = benchmark::Counter(
      static_cast<double>(kKeys) * state.iterations(), benchmark::Counter::kIsRate);
}

// The engine's loader alone: the watcher's events drained as fast as they come.
void BM_RedisWatcherLoad(benchmark::State& state) {
  testsupport::RedisServer* server = LoadedServer(state);
  if (server == nullptr) return;
  base::Context ctx;
  for (auto _ : state) {
    auto url = base::ParseURL(server->url());
    auto engine = storage::redis::Client::New(ctx, *url);
    auto [watch_ctx, cancel] = base::WithCancel(ctx);
    // Nothing here receives from this channel; the end of the load is judged by the number of
    // events alone.
    auto states = std::make_shared<base::Channel<storage::PrefixCacheState>>(3);
    auto start = std::chrono::steady_clock::now();
    auto events =
        (*engine)->RegisterWatcher(watch_ctx, "/store/sessions/", {storage::WithLoadData(states)});
    // One event is expected per key, so the count reaching kKeys stops the clock; a Receive that
    // yields nothing ends the loop early and is reported below.
    int received = 0;
    while (received < kKeys && (*events)->Receive(watch_ctx)) ++received;
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed.count());
    cancel();
    if (received != kKeys) state.SkipWithError("the watcher did not load every key");
  }
  state.counters["keys_per_second"] = benchmark::Counter(
      static_cast<double>(kKeys) * state.iterations(), benchmark::Counter::kIsRate);
}

// UseManualTime is what makes the SetIterationTime values count. Registered first, this benchmark
// normally pays for filling the server, outside its timed span.
BENCHMARK(BM_RedisWatcherLoad)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedisCacheLoad)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
