/*
 * Answers the health and readiness requests with small JSON texts. New renders the health report
 * once, when the route is mounted, while NewReady asks its function for a reason on each request
 * and derives both the status code and the body from it. PaymentReadiness builds such a function
 * from the stop context and the outbox's refusal.
 */
#include "services/healthcheck/controller/controller.h"

#include <chrono>
#include <utility>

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
      .Key("service")
      .String(service)
      .Key("status")
      .String(status)
      .Key("version")
      .String(version)
      .Key("start_at")
      .String(start_at.FormatRFC3339Nano())
      .EndObject();
  return w.Take();
}

void New(http::Server& server, std::string service_id, std::string version) {
  // The body never changes: built once, served from memory.
  const std::string body =
      HealthData{std::move(service_id), "OK", std::move(version), StartAt()}.ToJSON();
  // The handler captures its own copy of body, since the local ends with New. A coroutine lambda
  // reads its captures through the closure object, so the handler must stay alive until its
  // response is done.
  server.Handle("GET", "/health",
                [body](http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                  co_return w.JSON(200, body);
                });
}

std::string ReadyJSON(const std::string& reason) {
  base::JsonWriter w;
  w.BeginObject();
  if (reason.empty()) {
    w.Key("status").String("ready");
  } else {
    w.Key("status").String("not ready").Key("reason").String(reason);
  }
  w.EndObject();
  return w.Take();
}

void NewReady(http::Server& server, NotReadyReason not_ready) {
  server.Handle("GET", "/ready",
                [not_ready = std::move(not_ready)](
                    http::Request&, http::ResponseWriter& w) -> base::Async<base::Error> {
                  // Asked once per request, so that the status code and the body agree even if the
                  // state changes in between.
                  const std::string reason = not_ready();
                  co_return w.JSON(reason.empty() ? 200 : 503, ReadyJSON(reason));
                });
}

NotReadyReason PaymentReadiness(base::Context stopping,
                                std::function<base::Error()> write_refusal) {
  return
      [stopping = std::move(stopping), write_refusal = std::move(write_refusal)]() -> std::string {
        // Stopping takes precedence: once the context is done, write_refusal is no longer called.
        if (stopping.Done()) return "stopping";
        return write_refusal().text();
      };
}

}  // namespace tolldesk::healthcheck::controller
