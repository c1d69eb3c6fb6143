#include "services/state/controller/controller.h"

#include "auth/request.h"
#include "clog/clog.h"
#include "http/binding.h"

namespace tolldesk::state::controller {

http::Handler NewHandler(std::shared_ptr<domain::state::Usecase> usecase, Sources sources) {
  return [usecase = std::move(usecase), sources = std::move(sources)](
             http::Request& request, http::ResponseWriter& writer) -> base::Async<base::Error> {
    base::Context ctx = clog::WithGUID(request.ctx);
    clog::LogEntry log = clog::Entry(ctx).WithField("func", "state.controller.handler");
    log.Infof("receive state request");
    if (!sources.allowed.empty()) {
      const boost::asio::ip::address from =
          auth::RequestClientAddress(request, sources.trusted_proxies);
      if (!sources.allowed.Contains(from)) {
        const std::string text = "state reports from " + from.to_string() + " are not allowed";
        log.Warnf("{}", text);
        co_return writer.XML(403, http::ErrorDocument(text, base::XmlQuotes::kAsIs));
      }
    }

    Message message;
    if (base::Error err = Bind(request, message); err) {
      log.Errorf("request error: {}", err.text());
      co_return writer.XML(400, http::ErrorDocument(err.text(), base::XmlQuotes::kAsIs));
    }
    // The device is answered the same whatever becomes of the publication; the repository
    // logs what goes wrong.
    (void)usecase->Publish(ctx, message.id, message.state);
    co_return writer.Text(200, "text/plain; charset=UTF-8", "OK");
  };
}

}  // namespace tolldesk::state::controller
