// Real server processes for the integration tests (etcd, Redis, NATS): a free loopback port,
// a scratch folder, starting a program with its output in a log file, waiting until it
// answers, and stopping it.
//
// Thread-safety: the functions keep no state; a pid belongs to the fixture that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testsupport {

// A loopback TCP port that was free a moment ago; 0 when none could be had.
int FreePort();

// A new folder "tolldesk-<name>-XXXXXX" under the system's temporary folder.
base::Result<std::string> MakeTempDir(std::string_view name);

// A TCP connection to 127.0.0.1:`port` whose reads and writes give up after one second; -1
// when it cannot be made. The caller closes it.
int ConnectLoopback(int port);

// Starts args[0] (looked up in PATH) with the other arguments, standard input from /dev/null
// and standard output and error appended to `log_path`.
base::Result<pid_t> SpawnServer(const std::vector<std::string>& args, const std::string& log_path);

// Polls `ready` every `poll` until it holds. Fails when the process exits first ("<what>
// exited at start; see <where>") or when `limit` runs out ("<what> did not become ready within
// <limit>"); the process is then stopped and `pid` is -1.
base::Error WaitServerReady(pid_t& pid, std::string_view what, std::string_view where,
                            std::chrono::seconds limit, std::chrono::milliseconds poll,
                            const std::function<bool()>& ready);

// SIGTERM, then SIGKILL if the process is still there after 10 s; reaps it and sets `pid` to
// -1. Does nothing for a pid of -1.
void StopServer(pid_t& pid);

// SIGKILL at once, as a crash or an out-of-memory kill ends a server: nothing is closed in
// order and no peer is told. Reaps the process and sets `pid` to -1; does nothing for -1.
void KillServer(pid_t& pid);

}  // namespace testsupport
