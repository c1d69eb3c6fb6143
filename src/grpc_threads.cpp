// The share of the machine gRPC sizes its own threads by, read by gRPC when it starts them.
//
// gRPC sizes its pools by gpr_cpu_num_cores(), the processors the machine has, whatever the
// affinity mask or any setting says: on fifteen cores that is fifteen event-engine threads,
// seven threads that serve the callback API's completion queue and up to thirty executor
// threads. The service's gRPC work (the billing and stand calls, the etcd client) takes less
// than one core at its peak: about 0.7 of one at 8,000 priced checks a second, the event-engine
// threads idle. These definitions come before gRPC's own (the program is searched first), so
// gRPC sees the application's share: two cores, one where the process may only run on one. That
// is the smallest gRPC sizes for anyway (two of each kind, up to four executor threads).
//
// Both functions are replaced together, so that a processor number gRPC gets always lies below
// the count it sized its per-processor tables by.
#include <grpc/support/cpu.h>
#include <sched.h>

#include <algorithm>

#include "app/cores.h"

namespace {

constexpr unsigned kGrpcCores = 2;

unsigned GrpcCores() {
  static const unsigned cores =
      std::min(kGrpcCores, static_cast<unsigned>(tolldesk::app::UsableCores()));
  return cores;
}

}  // namespace

extern "C" unsigned gpr_cpu_num_cores(void) { return GrpcCores(); }

extern "C" unsigned gpr_cpu_current_cpu(void) {
  const int cpu = sched_getcpu();
  return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % GrpcCores();
}
