#include "services/healthcheck/controller/controller.h"

#include <chrono>

#include "base/json_writer.h"

namespace tolldesk::healthcheck::controller {

namespace {

// Taken before main runs. Only the clock is read here: the local-zone conversion waits for
// first use, so this initialiser depends on no other static object.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

}  // namespace

base::Time StartAt() { return base::Time::FromSystem(kProcessStart).Local(); }

std::string HealthData::ToJSON() const {
  base::JsonWriter w;
  w.BeginObject()
      .Key("service").String(service)
      .Key("status").String(status)
      .Key("version").String(version)
      .Key("start_at").String(start_at.FormatRFC3339Nano())
      .EndObject();
  return w.Take();
}

void New(app::http::Server& server, std::string service_id, std::string version) {
  // The body never changes: built once, served from memory.
  const std::string body =
      HealthData{std::move(service_id), "OK", std::move(version), StartAt()}.ToJSON();
  server.Handle(
      "GET", "/health",
      [body](app::http::Request&, app::http::ResponseWriter& w) { return w.JSON(200, body); },
      app::http::Dispatch::kInline);
}

}  // namespace tolldesk::healthcheck::controller
