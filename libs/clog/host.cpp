/*
 * Reads the host name from the system, treating an empty name as none.
 */
#include "clog/host.h"

#include <limits.h>
#include <unistd.h>

namespace clog {

std::optional<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the buffer stays zero, so the text is terminated even if cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace clog
