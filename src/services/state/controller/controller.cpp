#include "services/state/controller/controller.h"

#include "clog/clog.h"
#include "http/binding.h"

namespace tolldesk::state::controller {

http::Handler NewHandler(std::shared_ptr<domain::state::Usecase> usecase) {
  return [usecase = std::move(usecase)](http::Request& request,
                                        http::ResponseWriter& writer) -> base::Async<base::Error> {
    base::Context ctx = clog::WithGUID(request.ctx);
    clog::LogEntry log = clog::Entry(ctx).WithField("func", "state.controller.handler");
    log.Infof("receive state request");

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
