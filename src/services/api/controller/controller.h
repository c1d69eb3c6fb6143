// The partner router: the HTTP handlers of `POST /ParkingCheck` and `POST /ParkInfoPay`.
//
// Each request body is bound by its content type (XML for application/xml and text/xml, JSON
// for application/json with the record's field names in any letter case; an empty or form
// body binds nothing; any other type is refused with 415 inside the error text). A body that
// does not bind is answered with its error text as an XML `string` document (422 for
// ParkingCheck, 400 for ParkInfoPay). A bound request is checked against a fixed list of
// rules, in order; the first that fails is answered 400 with its message in ErrorInfo.
// A partner with credentials configured (see PartnerGate) must present them first: a request
// that names it without them is answered 403, ResultCode 0, "partner %q is not authenticated",
// before any other check. Otherwise the API use case decides, and its error, if any, goes back to
// the partner in ErrorInfo as well (400 for ParkingCheck, 200 for ParkInfoPay). Failed checks and
// failed use case calls are not logged here: the partner gets the text, the use case logs its own
// errors.
//
// Thread-safety: the router is built once and only read afterwards; its handlers serve any
// number of requests at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "clog/clog.h"
#include "http/message.h"
#include "services/api/controller/partner_gate.h"
#include "services/api/controller/partner_xml/messages.h"
#include "services/api/usecase/usecase.h"

namespace tolldesk::api::controller {

// One configured payment partner, as the service configuration names it. Only `id` takes part
// in the checks; the rest is carried so that the configuration can be handed over as it is.
struct Partner {
  std::string id = {};
  std::string description = {};
  std::vector<std::string> terminals = {};
};

struct Options {
  std::vector<Partner> partners;
  // Checks the credentials of the partners that have any; null: every partner is taken at its
  // word.
  std::shared_ptr<const PartnerGate> gate = {};
  // Told the partner's identifier for each request refused by the gate.
  std::function<void(const std::string& partner)> on_refused = {};
};

class Router {
 public:
  Router(std::shared_ptr<usecase::Usecase> uc, Options options);

  // The handlers; they return an error only when the answer itself could not be written.
  base::Async<base::Error> ParkingCheck(http::Request& request, http::ResponseWriter& writer) const;
  // Answers once the payments are kept in the outbox (or refused).
  base::Async<base::Error> ParkInfoPay(http::Request& request, http::ResponseWriter& writer) const;

  // True when `partner_id` is not blank and is exactly the identifier of a configured partner.
  bool IsPartnerValid(std::string_view partner_id) const;
  // The first failing check of a request, or the empty error. Trims PartnerID, SessionID and
  // CardID in place (and upper-cases then trims CardUID for ParkingCheck), since the use case
  // and the answer work with the trimmed values.
  base::Error IsParkingCheckValid(partner_xml::ParkingCheckRequest& request) const;
  base::Error IsParkInfoPayValid(partner_xml::ParkInfoPayRequest& request) const;

 private:
  // The session change a checked ParkInfoPay asks for.
  static domain::session::Change ChangeOf(const partner_xml::ParkInfoPayRequest& request);
  // Whether the partner named (blanks trimmed) has credentials to check.
  bool Guarded(std::string_view partner_id) const;
  // For a guarded partner: empty when the request may act as it; otherwise the ErrorInfo of
  // its 403 answer, after one warning line and the count.
  base::Async<std::string> Refusal(const http::Request& request, std::string_view partner_id,
                                   const clog::LogEntry& log) const;

  std::shared_ptr<usecase::Usecase> uc_;
  Options options_;
};

// Binds a request body into `out` as described at the top. Error texts read
// "code=415, message=Unsupported Media Type", "code=400, message=Syntax error: line=N,
// error=<parser text>, internal=<parser text>" for malformed XML, and
// "code=400, message=<decoder text>, internal=<decoder text>" for any other failure.
base::Error Bind(const http::Request& request, partner_xml::ParkingCheckRequest& out);
base::Error Bind(const http::Request& request, partner_xml::ParkInfoPayRequest& out);

// Adds POST "/ParkInfoPay" and POST "/ParkingCheck" to `server` (any type with the HTTP
// server's Handle), served by one router shared by both routes.
template <typename Server>
void New(const base::Context&, Server& server, std::shared_ptr<usecase::Usecase> uc,
         Options options) {
  auto router = std::make_shared<const Router>(std::move(uc), std::move(options));
  server.Handle("POST", "/ParkInfoPay",
                [router](http::Request& request, http::ResponseWriter& writer) {
                  return router->ParkInfoPay(request, writer);
                });
  server.Handle("POST", "/ParkingCheck",
                [router](http::Request& request, http::ResponseWriter& writer) {
                  return router->ParkingCheck(request, writer);
                });
}

}  // namespace tolldesk::api::controller
