// The cores this process may run on, which the application sizes its threads by.
#pragma once

namespace tolldesk::app {

// The process's affinity mask, which taskset, a cpuset and systemd's CPUAffinity narrow; at
// least one.
int UsableCores();

}  // namespace tolldesk::app
