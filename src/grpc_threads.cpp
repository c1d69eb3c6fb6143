// The share of the machine gRPC sizes its own threads by, read by gRPC when it starts them.
//
// gRPC sizes its pools by gpr_cpu_num_cores(), the processors the machine has, whatever the
// affinity mask or any setting says: on fifteen cores that is fifteen event-engine threads,
// seven threads that serve the callback API's completion queue and up to thirty executor
// threads. The service's gRPC work (the billing and stand calls, the etcd client) takes less
// than one core at its peak: about 0.7 of one at 8,000 priced checks a second, the event-engine
// threads idle. These definitions come before gRPC's own (the program is searched first), so
// gRPC sees the application's share: one core. That gives the smallest pools gRPC makes (two
// event-engine and two queue threads, which are its floors, and up to two executor threads);
// a share of two measured no faster, on two cores or on fifteen, and let the executor grow to
// four threads under load.
//
// Both functions are replaced together, so that a processor number gRPC gets always lies below
// the count it sized its per-processor tables by.
#include <grpc/support/cpu.h>

// One core, so the processor gRPC runs on is always the first of its tables.
extern "C" unsigned gpr_cpu_num_cores(void) { return 1; }
extern "C" unsigned gpr_cpu_current_cpu(void) { return 0; }
