// Writing to the outbox file from a test's own thread.
#pragma once

#include <future>
#include <utility>

#include "base/error.h"
#include "database/database.h"

// Runs `fn` in the database's group commit and returns its result once the commit that carried
// it is synced.
inline base::Error UpdateAndWait(tolldesk::database::Database& db,
                                 tolldesk::database::Database::UpdateFn fn) {
  std::promise<base::Error> done;
  std::future<base::Error> result = done.get_future();
  db.Update(std::move(fn), [&done](base::Error err) { done.set_value(std::move(err)); });
  return result.get();
}
