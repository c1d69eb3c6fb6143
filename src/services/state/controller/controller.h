// The state controller: `POST /state`, where pay stations report their condition.
//
// The body is bound by its content type (XML or JSON; an empty or form body binds nothing; any
// other type is refused). A bound report is handed to the use case and answered 200 "OK" at
// once; a body that does not bind is answered 400 with the error text as an XML `string`
// document, and nothing is published. The handler never waits (the use case only queues the
// report), so it runs on the HTTP I/O thread, without a hand-over to a worker and back.
//
// Thread-safety: the handler may serve any number of requests at once.
#pragma once

#include <memory>
#include <string>

#include "auth/address_set.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/state/state.h"
#include "http/message.h"
#include "http/server.h"

namespace tolldesk::state::controller {

// The request body: root element `message` in XML; keys "id" and "State" (any letter case) in
// JSON.
struct Message {
  std::string id;  // service identifier of the reporting device
  domain::state::State state;

  friend bool operator==(const Message&, const Message&) = default;
};

// Binds the request body into `out` as described above. XML is read as strictly as partner
// documents are (base::ParseXml: UTF-8 only, no bare '&' or undefined entities, no characters
// XML does not allow), and a field that does not read as its type fails the whole body. The
// error texts read "code=400, message=<cause>" and "code=415, message=Unsupported Media Type".
base::Error Bind(const http::Request& request, Message& out);

// Where reports may come from: the client addresses in `allowed` (empty: any), told through
// `trusted_proxies` as the partner routes tell them. A report from elsewhere is answered 403 and
// not relayed.
struct Sources {
  auth::AddressSet allowed;
  auth::AddressSet trusted_proxies;
};

// The handler of `POST /state`.
http::Handler NewHandler(std::shared_ptr<domain::state::Usecase> usecase, Sources sources = {});

// Registers the handler on the server (any type with the server's Handle).
template <typename Server>
void New(const base::Context&, Server& server, std::shared_ptr<domain::state::Usecase> usecase,
         Sources sources = {}) {
  server.Handle("POST", "/state", NewHandler(std::move(usecase), std::move(sources)));
}

}  // namespace tolldesk::state::controller
