// Small helpers of the end-to-end tests: partner documents, waiting for the gateway to answer,
// and reading the order of its log lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test_http.h"

namespace tolldesk::e2e {

inline std::string ParkingCheckXml(const std::string& partner, const std::string& card) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<Request Operation="ParkingCheck" RecordVersion="2" NumRequest="1">)"
         "<PartnerId>" +
         partner + "</PartnerId><CardId>" + card +
         "</CardId><SessionId>ext-1</SessionId><TermId>T-1</TermId></Request>";
}

inline std::string ParkInfoPayXml(const std::string& partner, const std::string& card,
                                  const std::string& uin, int amount) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<Request Operation="ParkInfoPay" RecordVersion="2" NumRequest="2">)"
         "<PartnerId>" +
         partner + "</PartnerId><TermId>T-1</TermId><CardId>" + card +
         "</CardId><SessionId>ext-1</SessionId><Payments><Payment><Uin>" + uin +
         "</Uin><ExternalUin>X-" + uin +
         "</ExternalUin><RRN>123456</RRN><AuthCode>AC1</AuthCode><CardNum>4111</CardNum>"
         "<DateTime>2024-05-01T10:00:00+03:00</DateTime><Amount>" +
         std::to_string(amount) +
         "</Amount><Type>full</Type><PaymentType>Parking_PayCard</PaymentType></Payment>"
         "</Payments></Request>";
}

inline std::optional<testing::Response> PostXml(uint16_t port, const std::string& path,
                                                const std::string& body) {
  return testing::Fetch(port, "POST", path, "Content-Type: application/xml\r\n", body);
}

// The text of the first element `name` in `xml`, or nullopt.
inline std::optional<std::string> Element(const std::string& xml, const std::string& name) {
  auto open = xml.find("<" + name + ">");
  if (open == std::string::npos) return std::nullopt;
  open += name.size() + 2;
  auto close = xml.find("</" + name + ">", open);
  if (close == std::string::npos) return std::nullopt;
  return xml.substr(open, close - open);
}

// Starts the gateway and waits until it registered itself and its HTTP port answers.
inline bool WaitUntilServing(Process& p, uint16_t port,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  if (!p.WaitForOutput("register service complete", limit)) return false;
  for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    if (testing::Fetch(port, "GET", "/health")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The output line holding `text` (the first one from `from`), or an empty text.
inline std::string LineWith(const std::string& output, const std::string& text, size_t from = 0) {
  auto at = output.find(text, from);
  if (at == std::string::npos) return "";
  auto begin = output.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  auto end = output.find('\n', at);
  return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// True when every text occurs in `output`, each after the previous one.
inline bool InOrder(const std::string& output, const std::vector<std::string>& texts,
                    std::string* missing) {
  size_t at = 0;
  for (const std::string& text : texts) {
    auto found = output.find(text, at);
    if (found == std::string::npos) {
      *missing = text;
      return false;
    }
    at = found + text.size();
  }
  return true;
}

}  // namespace tolldesk::e2e
