// The pricing ceiling of the gateway: how many Calculate calls a bare gRPC client gets from the
// billing service when, like the gateway, it opens a new channel for every call. Run by
// scripts/bench next to the gateway's ParkingCheck rate.
//
//   pricing_ceiling HOST:PORT [THREADS=16] [SECONDS=10]
//
// Prints "<calls per second> <calls> <failures>" on one line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/security/credentials.h>

#include "grpcutil/grpc_call.h"
#include "ostrel/billing.pb.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT [THREADS=16] [SECONDS=10]\n", argv[0]);
    return 2;
  }
  // As the service does: the distribution's abseil would otherwise track every mutex gRPC
  // creates in one global deadlock-detection graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The library stays up between calls, as in the service.
  grpc_init();
  const std::string target = argv[1];
  const std::string calculate = grpcutil::MethodPath(
      ostrel::proto::billing::Session::descriptor()->file(), "Service", "Calculate");
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;

  // The session the gateway would send for an open session that began 70 minutes ago.
  ostrel::proto::billing::Session request;
  request.set_id("bench-session");
  request.set_start("2026-01-01T10:00:00Z");
  request.set_stop("0001-01-01T00:00:00Z");
  request.set_selector(1);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> workers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // A bare client: the target as given, as any gRPC client would dial it.
        const std::shared_ptr<grpc::Channel> channel =
            grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        ostrel::proto::billing::Charge reply;
        const grpc::Status status = grpc::internal::BlockingUnaryCall(
            channel.get(),
            grpc::internal::RpcMethod(calculate.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
                                      channel),
            &context, request, &reply);
        (status.ok() ? calls : failures).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : workers) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.0f %llu %llu\n", static_cast<double>(calls.load()) / elapsed,
              static_cast<unsigned long long>(calls.load()),
              static_cast<unsigned long long>(failures.load()));
  return failures.load() == 0 ? 0 : 1;
}
