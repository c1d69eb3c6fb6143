#include "tools/partner/options.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "tools/common/command_line.h"

namespace tolldesk::tools::partner {

namespace {

constexpr std::string_view kUsage =
    "Usage: tolldesk-partner [options] check|pay\n"
    "\n"
    "Sends a ParkingCheck (check) or ParkInfoPay (pay) to the gateway as a payment partner does,\n"
    "shows the request and the answer, and checks the answer as a partner's integration reads it:\n"
    "the elements and attributes, the ResultCode, the numbers and the times. Exit status 0 when\n"
    "every answer is well-formed and successful, 1 when an answer refuses the request, 3 when an\n"
    "answer is malformed or none came, 2 for a malformed command line.\n"
    "\n"
    "Options (-name value, -name=value or --name value):\n"
    "  -url URL           the gateway, http:// or https:// (default http://127.0.0.1:8080)\n"
    "  -partner ID        PartnerId (default partner-1)\n"
    "  -terminal ID       TermId (default T-1)\n"
    "  -session ID        SessionId, the partner's own session (default partner-tool)\n"
    "  -card NUMBER       CardId: card or ticket number\n"
    "  -uid UID           CardUid: card chip (check)\n"
    "  -car NUMBER        CarNo: car number (check)\n"
    "  -payment AMOUNT[:PAYMENT_TYPE[:full]]\n"
    "                     a payment (pay; may be repeated); PAYMENT_TYPE as partners name it\n"
    "                     (default Parking_PayCard), full when it settles the session\n"
    "  -addition AMOUNT[:TYPE[:NAME]]\n"
    "                     an addition (pay; may be repeated); TYPE is its code (default 0)\n"
    "  -uin PREFIX        payment and addition UINs are PREFIX-<request>-<n> (default: one of\n"
    "                     this run's start, so every run reports new payments; give the same\n"
    "                     prefix again to repeat a report as a partner's retry does)\n"
    "  -version N         RecordVersion (default 2)\n"
    "  -file PATH         send this document as it stands instead (- reads standard input)\n"
    "  -repeat N          send N requests (default 1); then a summary with latency percentiles\n"
    "  -concurrency C     over C connections at once (default 1)\n"
    "  -timeout DURATION  for each exchange (default 10s)\n"
    "  -quiet             only the verdict, or with -repeat only the summary\n"
    "\n"
    "Who the partner is (as the gateway may require of it):\n"
    "  -cacert FILE       https: the CA certificates (PEM) the gateway's certificate must chain\n"
    "                     to (default: the system's); its name or address must be the URL's host\n"
    "  -insecure          https: check no certificate of the gateway (for tests only)\n"
    "  -cert FILE         https: the client certificate (PEM, with its chain) to present\n"
    "  -key FILE          https: the client certificate's private key (PEM), with -cert\n"
    "  -user NAME         HTTP Basic user; the password comes from -password-file, -password or\n"
    "                     the environment variable TOLLDESK_PARTNER_PASSWORD; it is never shown\n"
    "  -password-file FILE  the password: the first line of FILE\n"
    "  -password TEXT     the password (other users of the machine may see a command line)\n";

// `flag` is passed without its dash, which the message adds: "repeat" is shown as -repeat.
base::Error BadValue(std::string_view flag, std::string_view value, std::string_view why) {
  return base::Error::New(
      fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), flag, why));
}

// Accepts a text only when from_chars uses up all of it and the value fits T. So "", "12x", " 5"
// and "+5" give nullopt, as does "4294967296" for uint32_t; "-1" is read for a signed T and
// refused for an unsigned one.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first max_parts - 1 colons and leaves later ones in the last part: with 3,
// "5:1:a:b" gives "5", "1" and "a:b". Even an empty text gives one part, so callers may read
// parts[0] without a test. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> SplitColons(std::string_view text, size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  parts.push_back(text);
  return parts;
}

// Parts left out keep the defaults of PaymentOption: "200" stays Parking_PayCard and not full.
// "200:" is an error, because its second part is there but empty, and "200:Parking_Cash:full:x"
// fails because the third part is then "full:x". The type name is not compared with the known ones
// here; Run only warns about it. Nothing is appended unless every part passes.
base::Error ParsePayment(std::string_view value, Options& out) {
  const std::vector<std::string_view> parts = SplitColons(value, 3);
  PaymentOption p;
  const auto amount = ParseNumber<uint32_t>(parts[0]);
  if (!amount) return BadValue("payment", value, "the amount is not a number from 0 to 4294967295");
  p.amount = *amount;
  if (parts.size() > 1) {
    if (parts[1].empty()) return BadValue("payment", value, "empty payment type");
    p.payment_type = std::string(parts[1]);
  }
  if (parts.size() > 2) {
    if (parts[2] != "full") return BadValue("payment", value, "the third part can only be full");
    p.full = true;
  }
  out.payments.push_back(std::move(p));
  return {};
}

// Amount and type are signed, so "-50:3:Discount" is accepted where a payment would refuse the
// minus. "50::Discount" fails because an empty type is no number, while the name may be empty or
// contain colons.
base::Error ParseAddition(std::string_view value, Options& out) {
  const std::vector<std::string_view> parts = SplitColons(value, 3);
  AdditionOption a;
  const auto amount = ParseNumber<int64_t>(parts[0]);
  if (!amount) return BadValue("addition", value, "the amount is not a number");
  a.amount = *amount;
  if (parts.size() > 1) {
    const auto type = ParseNumber<int64_t>(parts[1]);
    if (!type) return BadValue("addition", value, "the type is not a number");
    a.type = *type;
  }
  if (parts.size() > 2) a.name = std::string(parts[2]);
  out.additions.push_back(std::move(a));
  return {};
}

// Leaves `out` as it was on failure. The lower bound of 1 lets Run treat repeat == 1 as the single
// exchange and any other value as a load.
base::Error ParseCount(std::string_view flag, std::string_view value, int& out) {
  const auto n = ParseNumber<int>(value);
  if (!n || *n < 1) return BadValue(flag, value, "not a whole number of at least 1");
  out = *n;
  return {};
}

// A flag that takes a value, set by `set`.
common::Flag Valued(std::string_view name, std::function<base::Error(std::string_view value)> set) {
  // `true` marks the flag as taking a value. The setter reads *value without a test, so it must
  // only be called with one present.
  return {name, true,
          [set = std::move(set)](std::optional<std::string_view> value) { return set(*value); }};
}

// Keeps a reference to `field`, which must outlive the flag. Each call overwrites the field, and
// an empty value is accepted: for -uin and -file that is the same as not giving the flag.
common::Flag Text(std::string_view name, std::string& field) {
  return Valued(name, [&field](std::string_view value) {
    field = std::string(value);
    return base::Error();
  });
}

// No value and "true" both set the field; any other value, "false" included, is an error, so a
// switch cannot be turned off. `name` is held as a view, which works because Flags passes
// literals.
common::Flag Switch(std::string_view name, bool& field) {
  return {name, false, [name, &field](std::optional<std::string_view> value) {
            if (value && *value != "true") {
              return BadValue(name, *value, "this flag takes no value");
            }
            field = true;
            return base::Error();
          }};
}

std::vector<common::Flag> Flags(Options& out) {
  return {
      Text("url", out.url),
      Text("cacert", out.cacert),
      Switch("insecure", out.insecure),
      Text("cert", out.cert),
      Text("key", out.key),
      Text("user", out.user),
      Text("password", out.password),
      Text("password-file", out.password_file),
      Text("partner", out.partner),
      Text("terminal", out.terminal),
      Text("session", out.session),
      Text("card", out.card),
      Text("uid", out.uid),
      Text("car", out.car),
      Text("uin", out.uin_prefix),
      Text("file", out.file),
      Valued("payment", [&out](std::string_view value) { return ParsePayment(value, out); }),
      Valued("addition", [&out](std::string_view value) { return ParseAddition(value, out); }),
      Valued("version",
             [&out](std::string_view value) {
               const auto v = ParseNumber<int64_t>(value);
               if (!v) return BadValue("version", value, "not a number");
               out.record_version = *v;
               return base::Error();
             }),
      Valued("repeat",
             [&out](std::string_view value) { return ParseCount("repeat", value, out.repeat); }),
      Valued("concurrency",
             [&out](std::string_view value) {
               return ParseCount("concurrency", value, out.concurrency);
             }),
      Valued("timeout",
             [&out](std::string_view value) {
               base::Result<base::Duration> d = base::ParseDuration(value);
               if (!d || *d <= base::Duration::zero()) {
                 return BadValue("timeout", value, "not a positive duration");
               }
               out.timeout = *d;
               return base::Error();
             }),
      Switch("quiet", out.quiet),
      Switch("help", out.help),
      Switch("h", out.help),
  };
}

}  // namespace

// Any value but kParkingCheck gives "ParkInfoPay", so a further operation would need its own case.
std::string_view Name(Operation op) {
  return op == Operation::kParkingCheck ? "ParkingCheck" : "ParkInfoPay";
}

std::string_view Usage() { return kUsage; }

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options out;
  base::Result<std::vector<std::string>> read = common::ReadCommandLine(args, Flags(out));
  if (!read) return base::Fail(read.error());
  const std::vector<std::string>& words = *read;
  if (out.help) return out;
  if (words.empty()) return base::Fail(base::Error::New("no command given"));
  if (words.size() > 1) {
    return base::Fail(
        base::Error::New(fmt::format("one command only, not {}", base::FormatList(words))));
  }
  if (words[0] == "check") {
    out.operation = Operation::kParkingCheck;
  } else if (words[0] == "pay") {
    out.operation = Operation::kParkInfoPay;
  } else {
    return base::Fail(base::Error::New(fmt::format("unknown command {}", base::Quote(words[0]))));
  }
  if (out.operation == Operation::kParkingCheck &&
      (!out.payments.empty() || !out.additions.empty())) {
    return base::Fail(base::Error::New("-payment and -addition belong to pay, not check"));
  }
  if (out.cert.empty() != out.key.empty()) {
    return base::Fail(base::Error::New("-cert and -key go together"));
  }
  if (!out.password.empty() && !out.password_file.empty()) {
    return base::Fail(base::Error::New("-password or -password-file, not both"));
  }
  if (out.user.empty() && (!out.password.empty() || !out.password_file.empty())) {
    return base::Fail(base::Error::New("a password goes with -user"));
  }
  // The user ends at the first colon of Basic credentials, and RFC 7617 allows no control
  // characters.
  if (out.user.find(':') != std::string::npos ||
      std::any_of(out.user.begin(), out.user.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return base::Fail(BadValue("user", out.user, "no colon or control character is allowed"));
  }
  if (out.uin_prefix.empty()) out.uin_prefix = fmt::format("tp{}", base::Time::Now().UnixMilli());
  out.concurrency = std::min(out.concurrency, out.repeat);
  return out;
}

}  // namespace tolldesk::tools::partner
