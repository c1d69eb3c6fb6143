#include "services/state/controller/controller.h"

#include <sstream>

#include <pugixml.hpp>

#include "clog/clog.h"

namespace tolldesk::state::controller {

namespace {

// The error text as the XML document <string>text</string>.
std::string StringDocument(const std::string& text) {
  pugi::xml_document doc;
  doc.append_child("string").text().set(text.c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

http::Handler NewHandler(std::shared_ptr<domain::state::Usecase> usecase) {
  return [usecase = std::move(usecase)](
             http::Request& request, http::ResponseWriter& writer) -> base::Async<base::Error> {
    base::Context ctx = clog::WithGUID(request.ctx);
    clog::LogEntry log = clog::Entry(ctx).WithField("func", "state.controller.handler");
    log.Infof("receive state request");

    Message message;
    if (base::Error err = Bind(request, message); err) {
      log.Errorf("request error: {}", err.text());
      co_return writer.XML(400, StringDocument(err.text()));
    }
    // The device is answered the same whatever becomes of the publication; the repository
    // logs what goes wrong.
    (void)usecase->Publish(ctx, message.id, message.state);
    co_return writer.Text(200, "text/plain; charset=UTF-8", "OK");
  };
}

}  // namespace tolldesk::state::controller
