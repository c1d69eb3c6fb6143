/*
 * Renders a change event as text, with key and data copied in unescaped.
 */
#include "storage/watcher.h"

namespace storage {

std::string Event::String() const {
  std::string text = "prefix[";
  text.append(prefix).append("] deleted[").append(deleted ? "true" : "false").append("] data[");
  text.append(data).append("]");
  return text;
}

}  // namespace storage
