/*
 * Builds the shared parts of the store contract on the virtual Get and GetServices. Active-service
 * lookup passes its filters as options to GetServices, FilterServices applies such options to a
 * list, and mirror-only mode travels in the call context.
 */
#include "storage/storage.h"

#include <utility>

#include "base/strings.h"

namespace storage {

namespace {
const base::ContextKey<bool> kMirrorOnlyKey;
}  // namespace

base::Context MirrorOnly(const base::Context& ctx) {
  return base::WithValue(ctx, kMirrorOnlyKey, true);
}

// Presence of the key decides; the stored bool is not read.
bool IsMirrorOnly(const base::Context& ctx) { return ctx.Value(kMirrorOnlyKey) != nullptr; }

base::Result<Service> Servicer::GetActiveService(const base::Context& ctx, ServiceType type) {
  base::Result<std::vector<Service>> services =
      GetServices(ctx, {WithAvailableService(), WithOnlyOne(), WithServiceType(type)});
  if (!services) return base::Fail(services.error());
  if (services->empty()) return base::Fail(ErrDataNotFound);
  return std::move(services->front());
}

base::Result<Service> Storager::GetService(const base::Context& ctx, std::string_view id) {
  // An empty ID would otherwise read the bare prefix as a key.
  if (id.empty()) return base::Fail(base::Error::New("service ID is empty"));
  Service service;
  if (base::Error err = GetEncoded(ctx, std::string(kServicesPrefix) + std::string(id), service);
      err) {
    return base::Fail(err);
  }
  return service;
}

base::Result<std::string> Storager::Version(const base::Context& ctx) {
  base::Result<std::string> value = Get(ctx, kVersionKey);
  if (!value) return value;
  return std::string(base::TrimSpace(*value));
}

std::vector<Service> FilterServices(std::vector<Service> services, const Options& options) {
  std::vector<Service> kept;
  kept.reserve(services.size());
  for (Service& service : services) {
    if (options.available_service && !service.available) continue;
    // Type 0 or below matches every record; 3 keeps only type 3.
    if (static_cast<int64_t>(options.service_type) > 0 && service.type != options.service_type) {
      continue;
    }
    kept.push_back(std::move(service));
  }
  if (options.only_one && kept.size() > 1) {
    // Drawn after filtering, so with three matches the index is 0 to 2; moved out first because
    // clear() destroys the elements.
    Service chosen = std::move(kept[RandomIndex(static_cast<int64_t>(kept.size()))]);
    kept.clear();
    kept.push_back(std::move(chosen));
  }
  return kept;
}

}  // namespace storage
