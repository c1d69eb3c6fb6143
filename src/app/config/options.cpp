/*
 * Builds the Options record step by step: store, version check, the two configuration documents,
 * logger, queue, database; a failed step ends the construction. New runs the sequence and calls
 * Load for the documents, where the first one names the address of the second. loadDataFromURI
 * fetches either of them from a file or from the store, and in the store case also leaves a watch
 * with KeyWatches, which fires config_update on a change. Lines logged before the logger step go
 * to the logger that came with the context.
 */
#include "app/config/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "clog/clog.h"
#include "storage/client/client.h"

namespace tolldesk::app::config {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kStorageScheme = "storage://";

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::New("open " + path + ": " + base::ErrnoText(errno)));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::New("read " + path + ": " + base::ErrnoText(err)));
    }
    // End of file. An empty file gives an empty text, which the decoders accept as a document
    // without keys.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<std::string> loadDataFromURI(const base::Context& ctx, std::string_view url,
                                          const std::shared_ptr<storage::Storager>& store,
                                          const std::shared_ptr<base::Signal>& update,
                                          KeyWatches& watchers) {
  if (url.starts_with(kFileScheme)) return ReadFile(std::string(url.substr(kFileScheme.size())));
  if (!url.starts_with(kStorageScheme)) return base::Fail(ErrInvalidDataURL);
  // Tested only now, so file addresses work without a store.
  if (!store) return base::Fail(ErrInvalidStorageClient);

  std::string_view key = url.substr(kStorageScheme.size());
  base::Result<std::string> data = store->Get(ctx, key);
  if (!data) return base::Fail(data.error());

  // The watch lives as long as the watches it joins: ended early (construction failed), they
  // take it down with them instead of leaving it to the root context.
  auto [watch_ctx, cancel_watch] = base::WithCancel(ctx);
  auto events = store->RegisterWatcher(watch_ctx, key, {});
  if (!events) {
    // Ends the child context, since no watch was handed over that would cancel it later.
    cancel_watch();
    return base::Fail(events.error());
  }
  // Gets the parent context, not the watch's own: KeyWatches asks it whether the end of a watch
  // was a stop or a change, and runs its task under it.
  watchers.Add(ctx, *events, cancel_watch, update);
  return data;
}

base::Error Options::Load(const base::Context& ctx, const Settings& settings) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "config.Load");
  log.Infof("started");
  // Logs "completed" on every return below, failures included. It refers to the log entry, which
  // is declared before it and therefore outlives it.
  struct Completed {
    const clog::LogEntry& log;
    ~Completed() { log.Infof("completed"); }
  } completed{log};

  service = storage::Service{};
  service.name = "tolldesk";
  service.type = storage::ServiceType::kTolldesk;
  service.version = settings.version;
  service.commit = settings.commit;
  service.start = base::Time::Now();
  service.advertise_address = cli.advertise_address;
  service.config_url = cli.config_url;

  log.Infof("service config load start");
  base::Result<std::string> data =
      loadDataFromURI(ctx, cli.config_url, store, config_update, *watchers);
  if (!data) {
    log.Errorf("load service config error: {}", data.error().text());
    return data.error();
  }
  base::Result<Config> decoded = DecodeConfig(*data);
  if (!decoded) {
    log.Errorf("unmarshal service config error: {}", decoded.error().text());
    return decoded.error();
  }
  config = std::move(*decoded);
  log.Infof("service config load complete");

  // Checked before the parking document is fetched, so a configuration without an id makes no
  // second read and adds no second watch.
  if (config.id.empty()) return ErrInvalidServiceID;
  service.id = config.id;
  service.device = config.device;
  device = config.device;

  log.Infof("parking initialization start");
  // An empty address matches neither scheme and comes back as ErrInvalidDataURL, which makes
  // parking_config_url a required key in practice.
  data = loadDataFromURI(ctx, config.parking_config_url, store, config_update, *watchers);
  if (!data) {
    log.Errorf("load parking config error: {}", data.error().text());
    return data.error();
  }
  base::Result<Parking> decoded_parking = DecodeParking(*data);
  if (!decoded_parking) {
    log.Errorf("unmarshal parking config error: {}", decoded_parking.error().text());
    return decoded_parking.error();
  }
  parking.id = decoded_parking->id;
  parking.business_logic.grace_time = decoded_parking->business_logic.grace_time;
  parking.queue = decoded_parking->queue;
  log.Infof("parking ininitialization complete");
  return {};
}

base::Result<std::pair<base::Context, Options>> New(const base::Context& ctx, CLI cli,
                                                    const Settings& settings) {
  clog::LogEntry log = clog::Entry(ctx).WithField("func", "config.New");

  Options options;
  options.cli = std::move(cli);

  log.Infof("storage init");
  base::Result<std::shared_ptr<storage::Storager>> store =
      storage::client::New(ctx, options.cli.storage_url);
  if (!store) {
    log.Errorf("init storage error: {}", store.error().text());
    return base::Fail(store.error());
  }
  options.store = *std::move(store);

  // The storage address itself can switch the check off. Otherwise the version must equal the
  // expected one exactly; a newer one is refused too.
  if (!storage::client::IsDontCheckVersion(options.cli.storage_url)) {
    base::Result<std::string> version = options.store->Version(ctx);
    if (!version)
      return base::Fail(base::Error::Wrap("get current version error", version.error()));
    if (*version != settings.storage_version) {
      return base::Fail(base::Error::New("invalid storage version " + base::Quote(*version) +
                                         ", expect " + base::Quote(settings.storage_version)));
    }
  }
  log.Infof("storage init complete");

  // Has to precede the logger step, because the logger's settings are part of the document read
  // here.
  if (auto err = options.Load(ctx, settings)) return base::Fail(err);

  log.Infof("logger init");
  // A null pointer stands for a document without a logger section.
  auto [configured, configured_log] =
      clog::New(ctx, options.config.logger ? &*options.config.logger : nullptr);
  // From here on the lines of this function go to the configured logger.
  log = configured_log.WithField("func", "config.New");
  log.Infof("logger init complete");

  // Addresses may carry credentials (queue, Loki): their passwords are masked.
  log.Infof("service config: {}", ToYAML(WithSecretsMasked(options.config)));
  log.Infof("parking config: {}", ToYAML(WithSecretsMasked(options.parking)));

  log.Infof("queue init");
  base::Result<std::unique_ptr<queue::Queuer>> queue =
      queue::New(configured, options.parking.queue);
  if (!queue) return base::Fail(queue.error());
  options.queue = *std::move(queue);
  log.Infof("queue init complete");

  log.Infof("database initialization start");
  base::Result<std::shared_ptr<database::Database>> db = database::Database::Open(options.cli.path);
  if (!db) return base::Fail(db.error());
  options.db = *std::move(db);
  log.Infof("database initialization complete");

  // The returned context carries the configured logger; Application::New continues with it. The
  // record is moved out last, after its final use here.
  return std::pair<base::Context, Options>(configured, std::move(options));
}

}  // namespace tolldesk::app::config
