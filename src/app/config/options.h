// Configuration loading: everything the service is built from, and the construction of the
// clients that live as long as the process (store, queue, outbox file).
//
// New opens the store and checks its schema version, reads the service configuration and the
// parking configuration (each from a file or from a store key), switches the process to the
// configured logger, and opens the queue and the outbox file. A configuration read from a store
// key is watched: its first change (or the end of its watch) fires `config_update`, which ends
// the service; nothing is reloaded.
//
// Thread-safety: the Options record is filled on the constructing thread before any other task
// reads it and is only read afterwards; `config_update` is fired by the watch tasks and may be
// waited on from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli.h"
#include "app/config/config.h"
#include "app/config/key_watches.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "database/database.h"
#include "queue/queue.h"
#include "storage/storage.h"

namespace tolldesk::app::config {

// The schema version of the store this service understands.
inline constexpr std::string_view kStorageVersion = "5";

// What the entry point hands over before anything runs: the build's identity, which goes into
// the service record, and the store schema version to insist on.
struct Settings {
  std::string version = "UNKNOWN";
  std::string commit = "UNKNOWN";
  std::string storage_version = std::string(kStorageVersion);
};

// Texts of the loading failures that callers may want to recognise.
inline const base::Error ErrInvalidServiceID = base::Error::New("tolldesk: invalid service id");
inline const base::Error ErrInvalidStorageClient = base::Error::New("invalid storage client");
inline const base::Error ErrInvalidDataURL = base::Error::New("invalid data URL");

struct Options {
  storage::Service service;  // the record registered in service discovery
  CLI cli;
  int64_t device = 0;
  Config config;
  Parking parking;
  std::shared_ptr<storage::Storager> store;
  std::shared_ptr<queue::Queuer> queue;
  std::shared_ptr<database::Database> db;
  // Fired when a configuration read from the store changes.
  std::shared_ptr<base::Signal> config_update = std::make_shared<base::Signal>();
  // The watches of the configurations read from the store; declared last so that they stop
  // before the store they watch goes away.
  std::unique_ptr<KeyWatches> watchers = std::make_unique<KeyWatches>();

  // Fills the service record and reads both configurations (through `store` for "storage://"
  // URLs). Logs its progress with "func" "config.Load"; errors are returned as they came.
  base::Error Load(const base::Context& ctx, const Settings& settings = {});
};

// Builds the Options record from the command line. Returns the context that carries the
// configured logger, to be used for everything built afterwards.
base::Result<std::pair<base::Context, Options>> New(const base::Context& ctx, CLI cli,
                                                    const Settings& settings = {});

// The document at a data URL: "file://<path>" (the path exactly as written after the prefix)
// or "storage://<key>" (the key's value; the key is then watched, with `watchers`, which fire
// `update` once on the first change or when the watch ends). Any other
// URL fails with ErrInvalidDataURL; a store URL without a store with ErrInvalidStorageClient.
base::Result<std::string> loadDataFromURI(const base::Context& ctx, std::string_view url,
                                          const std::shared_ptr<storage::Storager>& store,
                                          const std::shared_ptr<base::Signal>& update,
                                          KeyWatches& watchers);

}  // namespace tolldesk::app::config
