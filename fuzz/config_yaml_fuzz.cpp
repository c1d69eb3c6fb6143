// Configuration documents: the first byte picks the service configuration, the parking
// configuration or the `logger` section alone; the rest is the YAML text.
//
// A configuration that decodes is logged as YAML; that form must decode again and be written
// the same (the log shows what the service runs with). YAML documents are UTF-8: for texts
// holding other bytes the logged form is not held to this (the YAML writer replaces such bytes
// in quoted texts but not in plain ones).
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "base/strings.h"
#include "check.h"
#include "clog/config_yaml.h"

namespace {

namespace config = tolldesk::app::config;

template <typename Decode, typename Record>
void CheckLoggedForm(Decode decode, const Record& record) {
  const std::string text = config::ToYAML(record);
  auto again = decode(text);
  FUZZ_CHECK(again.has_value(), again.error().text() + "\n" + text);
  FUZZ_CHECK(config::ToYAML(*again) == text, text + "\n" + config::ToYAML(*again));
}

void Logger(std::string_view text) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(text));
  } catch (const YAML::Exception&) {
    return;  // not YAML: the service configuration's decoder reports that itself
  }
  (void)clog::DecodeConfig(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::Bytes(data + 1, size - 1);
  const bool utf8 = base::IsValidUTF8(text);
  switch (data[0] % 3) {
    case 0:
      if (auto c = config::DecodeConfig(text); c && utf8) CheckLoggedForm(config::DecodeConfig, *c);
      break;
    case 1:
      if (auto p = config::DecodeParking(text); p && utf8)
        CheckLoggedForm(config::DecodeParking, *p);
      break;
    case 2: Logger(text); break;
  }
  return 0;
}
