#include "http/message.h"

#include <algorithm>

#include "base/json_writer.h"
#include "base/strings.h"

namespace http {

std::string_view PeerIP(const Request& request) {
  std::string_view addr = request.remote_address;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  return addr.substr(0, addr.rfind(':'));
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::EqualFold(f.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Erasing before appending leaves one field of the name, now last in the order.
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFold(f.first, name); });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::Write(std::string_view data) {
  committed_ = true;
  body_.append(data);
}

base::Error ResponseWriter::JSON(int status, std::string_view json) {
  std::string out;
  // Reformatting goes into a local string first, so a failure returns before the headers, status
  // or body change.
  if (pretty_) {
    if (!base::ReformatJson(json, 2, out))
      return base::Error::New("json response: invalid JSON text");
  } else {
    out.assign(json);
  }
  out.push_back('\n');
  headers_.Set("Content-Type", "application/json; charset=UTF-8");
  status_ = status;
  Write(out);
  return {};
}

base::Error ResponseWriter::XML(int status, std::string_view document) {
  static constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  headers_.Set("Content-Type", "application/xml; charset=UTF-8");
  status_ = status;
  committed_ = true;
  // Counts what the body already holds, since both parts are appended to it.
  body_.reserve(body_.size() + kDeclaration.size() + document.size());
  body_.append(kDeclaration).append(document);
  return {};
}

base::Error ResponseWriter::Text(int status, std::string_view content_type, std::string_view body) {
  headers_.Set("Content-Type", std::string(content_type));
  status_ = status;
  Write(body);
  return {};
}

}  // namespace http
