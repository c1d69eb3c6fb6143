// What construction produces and the application owns for the life of the process: the
// configuration's Options record (app/config/options.h).
#pragma once

#include "app/config/options.h"

namespace tolldesk::app {

using Options = config::Options;

}  // namespace tolldesk::app
