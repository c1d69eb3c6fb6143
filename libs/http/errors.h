// Errors that handlers and the router return to have the server answer with a given status.
#pragma once

#include <string>

#include "base/error.h"

namespace http {

inline const base::Error ErrNotFound = base::Error::New("code=404, message=Not Found");
inline const base::Error ErrMethodNotAllowed =
    base::Error::New("code=405, message=Method Not Allowed");
inline const base::Error ErrPayloadTooLarge =
    base::Error::New("code=413, message=Request Entity Too Large");
inline const base::Error ErrBadRequest = base::Error::New("code=400, message=Bad Request");
inline const base::Error ErrServiceUnavailable =
    base::Error::New("code=503, message=Service Unavailable");

// The status the server answers an error with: that of the sentinel above it wraps, else 500.
int StatusOf(const base::Error& err);

// The standard reason phrase ("Not Found").
std::string StatusText(int status);

}  // namespace http
