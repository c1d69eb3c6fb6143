/*
 * Builds closures that each write into an Options record, and runs them in order over a default
 * one.
 */
#include "storage/options.h"

#include <utility>

namespace storage {

Option WithTTL(base::Duration ttl) {
  return [ttl](Options& options) { options.ttl = ttl; };
}

Option WithServiceType(ServiceType type) {
  return [type](Options& options) { options.service_type = type; };
}

Option WithAvailableService() {
  return [](Options& options) { options.available_service = true; };
}

Option WithOnlyOne() {
  return [](Options& options) { options.only_one = true; };
}

Option WithLoadData(std::shared_ptr<base::Channel<PrefixCacheState>> prefix_state_ch) {
  return [ch = std::move(prefix_state_ch)](Options& options) {
    options.load_data = true;
    // Copied, not moved: an Option can be applied repeatedly, and every record then shares one
    // channel.
    options.prefix_state_ch = ch;
  };
}

Options GetOptions(const std::vector<Option>& options) {
  Options result;
  for (const Option& option : options) {
    // Calling an empty std::function would throw std::bad_function_call, so empty options are
    // skipped.
    if (option) option(result);
  }
  return result;
}

}  // namespace storage
