/*
 * Turns an error into the status to answer with, and a status into its reason phrase.
 */
#include "http/errors.h"

#include <boost/beast/http/status.hpp>

namespace http {

int StatusOf(const base::Error& err) {
  // The first match wins: an error wrapping both ErrNotFound and ErrBadRequest gives 404.
  if (base::Is(err, ErrNotFound)) return 404;
  if (base::Is(err, ErrMethodNotAllowed)) return 405;
  if (base::Is(err, ErrPayloadTooLarge)) return 413;
  if (base::Is(err, ErrBadRequest)) return 400;
  if (base::Is(err, ErrServiceUnavailable)) return 503;
  return 500;
}

std::string StatusText(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(reason.data(), reason.size());
}

}  // namespace http
