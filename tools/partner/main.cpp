// tolldesk-partner: talks to the gateway as a payment partner does. Sends a ParkingCheck or a
// ParkInfoPay built from the command line (or read from a file), shows the request and the
// answer, and checks the answer as a partner's integration must read it; with -repeat and
// -concurrency it gives a small load and reports latency percentiles.
//
//   tolldesk-partner -card 0042 check
//   tolldesk-partner -card 0042 -payment 200:Parking_PayCard:full pay
//   tolldesk-partner -card 0042 -repeat 1000 -concurrency 8 check
//   tolldesk-partner -url https://10.0.0.5:8443 -cacert ca.pem -user bank-1 -password-file pw check
//
// Exit status: 0 when every answer is well-formed and successful, 1 when an answer refuses the
// request, 3 when an answer is malformed or none came, 2 for a malformed command line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "tools/partner/answer.h"
#include "tools/partner/http_client.h"
#include "tools/partner/load.h"
#include "tools/partner/options.h"
#include "tools/partner/request.h"
#include "tools/partner/show.h"

namespace tolldesk::tools::partner {
namespace {

constexpr int kRefused = 1;
constexpr int kUsageError = 2;
constexpr int kMalformed = 3;

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int UsageError(const std::string& message) {
  std::fprintf(stderr, "tolldesk-partner: %s\n\n", message.c_str());
  const std::string_view usage = Usage();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kUsageError;
}

bool ReadDocument(const std::string& file, std::string& out) {
  if (file == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return !std::cin.bad();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess: return 0;
    case Outcome::kRefused: return kRefused;
    case Outcome::kMalformed: break;
  }
  return kMalformed;
}

int Run(int argc, char** argv) {
  base::Result<Options> parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return UsageError(parsed.error().text());
  const Options& options = *parsed;
  if (options.help) {
    Print(std::string(Usage()));
    return 0;
  }
  base::Result<Endpoint> endpoint = ParseEndpoint(options.url);
  if (!endpoint) return UsageError("-url: " + endpoint.error().text());
  base::Result<Gateway> gateway = MakeGateway(*endpoint, options);
  if (!gateway) {
    std::fprintf(stderr, "tolldesk-partner: %s\n", gateway.error().text().c_str());
    return kUsageError;
  }
  if (options.insecure) {
    std::fprintf(
        stderr, "tolldesk-partner: warning: -insecure: the gateway's certificate is not checked\n");
  }
  std::string document;
  if (!options.file.empty() && !ReadDocument(options.file, document)) {
    std::fprintf(stderr, "tolldesk-partner: cannot read %s\n", options.file.c_str());
    return kUsageError;
  }
  for (const PaymentOption& p : options.payments) {
    if (!IsKnownPaymentType(p.payment_type)) {
      std::fprintf(stderr,
                   "tolldesk-partner: warning: the gateway reads payment type %s as Parking_Cash\n",
                   p.payment_type.c_str());
    }
  }
  const auto make = [&](int number) {
    return options.file.empty() ? BuildRequest(options, number, base::Time::Now())
                                : RequestFromDocument(options.operation, document);
  };

  if (options.repeat == 1) {
    const Request request = make(1);
    if (!options.quiet) Print(ShowRequest(options.url, request, gateway->authorization) + "\n");
    const Exchange exchange = ExchangeOnce(*gateway, request, options.timeout);
    if (!options.quiet || exchange.error) Print(ShowAnswer(exchange) + (options.quiet ? "" : "\n"));
    if (exchange.error) return kMalformed;
    const Verdict verdict = CheckAnswer(options.operation, exchange.answer, request.partner_id);
    Print(ShowVerdict(options.operation, verdict));
    return ExitStatus(verdict.outcome);
  }

  if (!options.quiet)
    Print("The first request:\n" + ShowRequest(options.url, make(1), gateway->authorization) +
          "\n");
  std::fflush(stdout);
  // On a terminal the line is rewritten in place; into a file or pipe each report is a line.
  const bool tty = isatty(STDERR_FILENO) == 1;
  const auto report = [&](const Tally& tally, bool last) {
    const std::string line = ProgressLine(tally, options.repeat);
    std::fprintf(stderr, tty ? "\r%s\x1b[K%s" : "%s%s", line.c_str(), tty && !last ? "" : "\n");
    std::fflush(stderr);
  };
  LoadPlan plan;
  plan.repeat = options.repeat;
  plan.concurrency = options.concurrency;
  plan.timeout = options.timeout;
  const Tally tally = RunLoad(*gateway, plan, make, [&](const Tally& t) { report(t, false); });
  report(tally, true);
  Print(ShowSummary(options.operation, plan, tally));
  if (tally.malformed > 0 || tally.failed > 0) return kMalformed;
  return tally.refused > 0 ? kRefused : 0;
}

}  // namespace
}  // namespace tolldesk::tools::partner

int main(int argc, char** argv) { return tolldesk::tools::partner::Run(argc, argv); }
