#include "services/api/controller/partner_xml/xml_pages.h"

#include <malloc.h>

#include <cstdlib>
#include <utility>

#include <pugixml.hpp>

namespace tolldesk::api::controller::partner_xml {
namespace {

// The blocks kept: a page with its header is a little over 32 KiB.
constexpr size_t kMinKept = 32 << 10;
constexpr size_t kMaxKept = 64 << 10;

struct KeptBlock {
  void* block = nullptr;
  size_t size = 0;  // usable bytes
  ~KeptBlock() { std::free(block); }
};

thread_local KeptBlock kept;

void* Allocate(size_t size) {
  if (kept.block != nullptr && size >= kMinKept && size <= kept.size) {
    return std::exchange(kept.block, nullptr);
  }
  return std::malloc(size);
}

// Every block the reader hands back came from malloc, also those it took before the settings
// changed, so any of them may be kept or freed.
void Deallocate(void* block) {
  if (block != nullptr && kept.block == nullptr) {
    const size_t size = malloc_usable_size(block);
    if (size >= kMinKept && size <= kMaxKept) {
      kept.block = block;
      kept.size = size;
      return;
    }
  }
  std::free(block);
}

}  // namespace

void KeepXmlPagePerThread() { pugi::set_memory_management_functions(Allocate, Deallocate); }

}  // namespace tolldesk::api::controller::partner_xml
