/*
 * Asks the kernel for the affinity mask and falls back to the hardware thread count, at least one.
 */
#include "app/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tolldesk::app {

int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace tolldesk::app
