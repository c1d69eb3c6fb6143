/*
 * Turns the argument list into a CLI record: names and values are split by hand, while gflags
 * holds the types, defaults and help texts and converts the values. ParseCommandLine puts the
 * flags back to their defaults, writes each given value into its flag, and copies the flags into
 * the record at the end. Usage prints the same table of options from what gflags has registered.
 * The flags are state of the whole process, so two parses must not overlap.
 */
#include "app/cli.h"

#include <gflags/gflags.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

DEFINE_string(config, "file://config.yml", "Config URL");
DEFINE_string(storage, "etcd://127.0.0.1:2379", "storage connection url");
DEFINE_string(advertise_address, "127.0.0.1:8080", "Advertise client host:port");
DEFINE_int32(port, 8080, "Service port");
DEFINE_string(path, "/data", "Path to service data store");

namespace tolldesk::app {

namespace {

// The name on the command line and the name gflags registers (no dashes in identifiers).
struct Option {
  std::string_view name;
  const char* flag;
};
constexpr std::array<Option, 5> kOptions{{
    {"advertise-address", "advertise_address"},
    {"config", "config"},
    {"path", "path"},
    {"port", "port"},
    {"storage", "storage"},
}};

const Option* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

base::Result<ParsedCommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  // Every parse starts from the defaults, whatever an earlier one set.
  for (const auto& o : kOptions) {
    gflags::CommandLineFlagInfo info;
    if (gflags::GetCommandLineFlagInfo(o.flag, &info)) {
      gflags::SetCommandLineOption(o.flag, info.default_value.c_str());
    }
  }
  ParsedCommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    // Drops one or two dashes; a third stays in the name and is refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(base::Error::New(fmt::format("bad flag syntax: {}", arg)));
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Split at the first '=' only: "-storage=a=b" gives the value "a=b", and "-path=" gives an
      // empty value, which does not count as a missing one.
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    const Option* option = FindOption(name);
    if (option == nullptr) {
      return base::Fail(base::Error::New(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return base::Fail(base::Error::New(fmt::format("flag needs an argument: -{}", name)));
      }
      // The next argument is the value whatever it looks like: "-path -port" sets path to "-port".
      value = args[++i];
    }
    // gflags answers with an empty text when the value does not convert, as for "-port 80x".
    if (gflags::SetCommandLineOption(option->flag, value->c_str()).empty()) {
      return base::Fail(base::Error::New(
          fmt::format("invalid value {} for flag -{}: parse error", base::Quote(*value), name)));
    }
  }
  out.cli = CLI{FLAGS_config, FLAGS_storage, FLAGS_advertise_address, FLAGS_port, FLAGS_path};
  return out;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(o.flag, &info)) continue;
    bool text = info.type == "string";
    out +=
        fmt::format("  -{} {}\n    \t{} (default {})\n", o.name, text ? "string" : "int",
                    info.description, text ? base::Quote(info.default_value) : info.default_value);
  }
  return out;
}

}  // namespace tolldesk::app
