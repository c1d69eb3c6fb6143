// tolldesk-outbox: shows what waits in a gateway's outbox file for the stand service, read-only
// and beside the running gateway.
//
//   tolldesk-outbox [-dir DIR] [--json] list          waiting sessions, one line each
//   tolldesk-outbox [-dir DIR] [--json] show SESSION  one session's payments and additions
//   tolldesk-outbox [-dir DIR] [--json] stats         the outbox in numbers
//
// Exit status: 0 when the command did its work, 1 when the file could not be read as an outbox
// or the session waits in none of its records, 2 for a malformed command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "tools/outbox/render.h"
#include "tools/outbox/snapshot.h"

namespace tolldesk::tools::outbox {
namespace {

constexpr int kUsageError = 2;

constexpr std::string_view kUsage =
    "Usage: tolldesk-outbox [-dir DIR] [--json] <command>\n"
    "\n"
    "Shows what waits in the outbox file DIR/tolldesk.db for the stand service. The file is\n"
    "only read, also while the gateway runs and writes it.\n"
    "\n"
    "Commands:\n"
    "  list           waiting sessions: payments and additions with their amounts, the oldest\n"
    "                 receiving time and its age, the stored bytes\n"
    "  show SESSION   one session's payments and additions in full\n"
    "  stats          totals over the whole outbox\n"
    "\n"
    "Options (-name value, -name=value or --name value):\n"
    "  -dir DIR       the gateway's data directory, its -path option (default \"/data\")\n"
    "  -json          one JSON document instead of text\n";

struct CommandLine {
  std::string dir = "/data";
  bool json = false;
  bool help = false;
  std::vector<std::string> words;  // the command and its argument
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "tolldesk-outbox: %s\n\n%.*s", message.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return kUsageError;
}

// Options may come before or after the command; "--" ends them.
bool Parse(int argc, char** argv, CommandLine& out, std::string& error) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      out.words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.help = true;
    } else if (name == "json") {
      if (!value || *value == "true" || *value == "1") {
        out.json = true;
      } else if (*value == "false" || *value == "0") {
        out.json = false;
      } else {
        error = "invalid value \"" + std::string(*value) + "\" for flag -json";
        return false;
      }
    } else if (name == "dir") {
      if (!value) {
        if (i + 1 >= argc) {
          error = "flag needs an argument: -dir";
          return false;
        }
        value = argv[++i];
      }
      out.dir = std::string(*value);
    } else {
      error = "flag provided but not defined: -" + std::string(name);
      return false;
    }
  }
  return true;
}

int Run(int argc, char** argv) {
  CommandLine cl;
  std::string error;
  if (!Parse(argc, argv, cl, error)) return UsageError(error);
  if (cl.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (cl.words.empty()) return UsageError("no command given");
  const std::string& command = cl.words[0];
  const size_t want_args = command == "show" ? 2 : 1;
  if (command != "list" && command != "show" && command != "stats") {
    return UsageError("unknown command \"" + command + "\"");
  }
  if (cl.words.size() != want_args) {
    return UsageError(command == "show" ? "show takes one session identifier"
                                        : command + " takes no arguments");
  }

  base::Result<Snapshot> snapshot = ReadSnapshot(cl.dir);
  if (!snapshot) {
    std::fprintf(stderr, "tolldesk-outbox: %s\n", snapshot.error().text().c_str());
    return 1;
  }
  std::string out;
  if (command == "list") {
    out = cl.json ? ListJson(*snapshot) : ListText(*snapshot);
  } else if (command == "stats") {
    out = cl.json ? StatsJson(*snapshot) : StatsText(*snapshot);
  } else {
    const std::string& session = cl.words[1];
    const Entry* found = nullptr;
    for (const Entry& entry : snapshot->entries) {
      if (entry.session == session) found = &entry;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "tolldesk-outbox: session %s: nothing waits for it in %s\n",
                   base::Quote(session).c_str(), snapshot->path.c_str());
      return 1;
    }
    out = cl.json ? ShowJson(*snapshot, *found) : ShowText(*snapshot, *found);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tolldesk::tools::outbox

int main(int argc, char** argv) { return tolldesk::tools::outbox::Run(argc, argv); }
