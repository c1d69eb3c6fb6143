// The entry point: banner, command line, construction of the service, then a wait for a
// termination signal or a configuration change, and a short grace period before leaving.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "app/application.h"
#include "app/build_info.h"
#include "app/cli.h"
#include "app/signals.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/task.h"
#include "clog/clog.h"
#include "services/api/controller/partner_xml/xml_pages.h"

namespace {

// How long the process waits for its threads to stop after "service closed" before it leaves
// without them (a task stuck in a call that ignores its context).
constexpr auto kTeardownLimit = std::chrono::seconds(3);

struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

int Main(int argc, char** argv) {
  using tolldesk::app::Application;

  // Before any thread exists, so that every thread inherits the mask and the signals reach
  // only the listener's signalfd.
  auto block_err = tolldesk::app::BlockTerminationSignals();

  // The distribution's abseil keeps a process-wide graph of every mutex for deadlock
  // detection, updated under one global lock whenever a mutex is locked, created or destroyed.
  // gRPC makes dozens of mutexes per channel and the service opens a channel per call, so the
  // graph would serialise the request handlers; it is a debugging aid, off before any mutex
  // exists.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Each thread keeps the XML reader's page for the next document it reads.
  tolldesk::api::controller::partner_xml::KeepXmlPagePerThread();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  CancelOnExit cancel_on_exit{cancel};

  clog::SetLevel(clog::Level::kTrace);
  auto entry = clog::Entry(ctx).WithField("func", "main");

  entry.Infof("Vemora tolldesk v.{}", tolldesk::app::kVersion);
  entry.Infof("Repo:{} Commit:{}", tolldesk::app::kRepository, tolldesk::app::kCommit);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "tolldesk";
  auto parsed = tolldesk::app::ParseCommandLine(args);
  if (!parsed) {
    std::string out = parsed.error().text() + "\n" + tolldesk::app::Usage(program);
    std::fputs(out.c_str(), stderr);
    return 2;
  }
  if (parsed->help) {
    std::fputs(tolldesk::app::Usage(program).c_str(), stderr);
    return 0;
  }
  const tolldesk::app::CLI& cli = parsed->cli;
  entry.Infof("Config URL: {}", cli.config_url);
  entry.Infof("StorageURL: {}", cli.storage_url);
  entry.Infof("Advertise client address: {}", cli.advertise_address);
  entry.Infof("Port: {}", cli.port);
  entry.Infof("Data path: {}", cli.path);

  if (block_err) {
    entry.Errorf("init service is fail: {}", block_err.text());
    return 1;
  }
  auto signals = tolldesk::app::SignalListener::Start();
  if (!signals) {
    entry.Errorf("init service is fail: {}", signals.error().text());
    return 1;
  }

  auto app = Application::New(ctx, cancel, cli);
  if (!app) {
    entry.Errorf("init service is fail: {}", app.error().text());
    return 0;
  }

  if ((*app)->options().config_update->Wait((*signals)->caught())) {
    entry.Warnf("exit due to service configuration change");
  } else {
    entry.Warnf("caught signal {}: terminating", tolldesk::app::SignalName((*signals)->signal()));
  }

  cancel();
  (*app)->Close();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  entry.Warnf("service closed");

  // Joining the threads normally takes milliseconds; a task stuck in a call must not keep the
  // process alive, so the teardown runs on its own thread with a limit.
  base::Signal torn_down;
  base::Task teardown(base::Context::Background(), "teardown", [&](const base::Context&) {
    app->reset();
    signals->reset();
    torn_down.Fire();
  });
  if (!torn_down.WaitFor(base::Context::Background(), kTeardownLimit)) {
    entry.Warnf("tasks still running after {}s; leaving without them",
                std::chrono::seconds(kTeardownLimit).count());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
