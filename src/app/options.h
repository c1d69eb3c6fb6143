// What construction produces and the application owns for the life of the process.
//
// Filled on the entry point's thread before any task reads it, then only read; the
// configuration-change signal is the one member fired from other threads.
#pragma once

#include <memory>

#include "app/cli.h"
#include "base/sync.h"

namespace tolldesk::app {

struct Options {
  CLI cli;
  // Fired when a configuration read from the store changes; the entry point then ends the
  // process. Fired by the configuration watch tasks.
  std::shared_ptr<base::Signal> config_update = std::make_shared<base::Signal>();
};

}  // namespace tolldesk::app
