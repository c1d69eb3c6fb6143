// Outbox write throughput: Save of a two-payment record with 1 and with 16 writers, against
// the rate of single-put LMDB commits with the default full sync as the reference. With group
// commit, many writers share one commit and one sync, so 16 writers should reach several times
// the single-writer rate.
//
// The files go to $TOLLDESK_BENCH_DIR or /var/tmp: measure on a real disk, not on tmpfs.
#include <utility>  // before asio: its awaitable header needs std::exchange

#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "database/database.h"
#include "domain/publicator/publicator.h"
#include "services/publicator/repository/repository.h"

namespace {

using tolldesk::domain::publicator::Data;
using tolldesk::domain::session::Payment;

std::string g_dir;
std::shared_ptr<tolldesk::publicator::repository::Repository> g_outbox;
std::atomic<uint64_t> g_next_key{0};

Data TwoPaymentRecord(uint64_t n) {
  Data data;
  data.id = "session-" + std::to_string(n);
  for (int i = 0; i < 2; ++i) {
    Payment p;
    p.session = data.id;
    p.uin = "payment-" + std::to_string(n) + "-" + std::to_string(i);
    p.external_uin = "partner-0001";
    p.method = tolldesk::domain::session::PaymentMethod::kCreditCard;
    p.amount = 15000;
    p.date = base::Time::Unix(1709280000 + static_cast<int64_t>(n));
    p.date_receiving = p.date;
    p.terminal = "T-17";
    data.payments.push_back(p);
  }
  return data;
}

// One save, awaited by this writer alone, as a request awaits it.
base::Error SaveAwaited(const tolldesk::domain::publicator::Data& data) {
  boost::asio::io_context ioc;
  base::Error out;
  boost::asio::co_spawn(
      ioc, [&]() -> base::Async<void> { out = co_await g_outbox->Save(data); },
      boost::asio::detached);
  ioc.run();
  return out;
}

void BM_OutboxSave(benchmark::State& state) {
  for (auto _ : state) {
    if (base::Error err = SaveAwaited(TwoPaymentRecord(g_next_key++)); err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutboxSave)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OutboxSave)->Threads(16)->UseRealTime()->MinTime(2.0);

// One put per transaction, committed with the store's default (synced) commit.
void BM_LmdbSyncedPut(benchmark::State& state) {
  const std::string dir = g_dir + "/raw";
  std::filesystem::create_directories(dir);
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* txn = nullptr;
  if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{1} << 30) != 0 ||
      mdb_env_open(env, dir.c_str(), 0, 0600) != 0 || mdb_txn_begin(env, nullptr, 0, &txn) != 0 ||
      mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 || mdb_txn_commit(txn) != 0) {
    state.SkipWithError("lmdb open failed");
    return;
  }
  const std::string value = tolldesk::domain::publicator::ToJson(TwoPaymentRecord(0));
  uint64_t n = 0;
  // Each commit's time, for the disk's own tail (the p50 and p99 counters, in ms).
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string key = "key-" + std::to_string(n++);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    const auto started = std::chrono::steady_clock::now();
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_put(txn, dbi, &k, &v, 0) != 0 ||
        mdb_txn_commit(txn) != 0) {
      state.SkipWithError("lmdb put failed");
      break;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  mdb_env_close(env);
}
BENCHMARK(BM_LmdbSyncedPut)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const char* base_dir = getenv("TOLLDESK_BENCH_DIR");
  std::string tmpl =
      std::string(base_dir != nullptr ? base_dir : "/var/tmp") + "/outbox-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  int rc = 0;
  {
    auto db = tolldesk::database::Database::Open(g_dir);
    auto outbox = db ? tolldesk::publicator::repository::New(base::Context::Background(), *db)
                     : base::Result<std::shared_ptr<tolldesk::publicator::repository::Repository>>(
                           base::Fail(db.error()));
    if (!outbox) {
      std::fprintf(stderr, "open outbox: %s\n", outbox.error().text().c_str());
      rc = 1;
    } else {
      g_outbox = *outbox;
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      g_outbox.reset();
    }
  }
  std::filesystem::remove_all(g_dir);
  return rc;
}
