// Options of store calls and of the prefix cache.
//
// An Option changes an Options record. A call that takes options starts from a record with
// every field zero and applies the options in the order given, so a later option overrides an
// earlier one; GetOptions does exactly that.
//
// Thread-safety: plain values; an Option may be applied from any thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/duration.h"
#include "storage/sd.h"
#include "storage/watcher.h"

namespace storage {

struct Options {
  // Lifetime of a written key or of a registration. Zero: no expiry for Set, the default
  // registration lifetime for RegisterService.
  base::Duration ttl{0};
  // GetServices keeps only services of this type; 0 or less means any type.
  ServiceType service_type = ServiceType::kUnknown;
  // GetServices keeps only services whose record is available.
  bool available_service = false;
  // GetServices returns one of several matches, drawn at random.
  bool only_one = false;
  // RegisterWatcher first delivers every key under the prefix and reports prefix states on
  // `prefix_state_ch`, which is set together with this flag.
  bool load_data = false;
  std::shared_ptr<base::Channel<PrefixCacheState>> prefix_state_ch;
};

using Option = std::function<void(Options&)>;

Option WithTTL(base::Duration ttl);
Option WithServiceType(ServiceType type);
Option WithAvailableService();
Option WithOnlyOne();
// Sets `load_data` and `prefix_state_ch` in one option.
Option WithLoadData(std::shared_ptr<base::Channel<PrefixCacheState>> prefix_state_ch);

// The record that the options give when applied in order to a zero record.
Options GetOptions(const std::vector<Option>& options);

// Configuration of a prefix cache.
struct Cache {
  // The cache's watchers neither load their prefixes nor report states; the mirror only
  // follows changes and never becomes warm.
  bool not_load_data = false;
  // On every (re)load the old mirror keeps answering while a new one is filled; the new one
  // replaces it once the load is complete.
  bool persistent = false;
};

}  // namespace storage
