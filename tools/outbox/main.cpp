// tolldesk-outbox: shows what waits in a gateway's outbox file for the stand service, read-only
// and beside the running gateway.
//
//   tolldesk-outbox [-dir DIR] [--json] list          waiting sessions, one line each
//   tolldesk-outbox [-dir DIR] [--json] show SESSION  one session's payments and additions, and
//                                                     the records set aside for it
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
#include "tools/common/command_line.h"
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
    "  show SESSION   one session's payments and additions in full, and what was set aside\n"
    "                 for it\n"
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
  std::fprintf(stderr, "tolldesk-outbox: %s\n\n%.*s", message.c_str(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return kUsageError;
}

// Options may come before or after the command.
base::Result<CommandLine> Parse(int argc, char** argv) {
  CommandLine cl;
  const common::Flag::Set help = [&](std::optional<std::string_view>) {
    cl.help = true;
    return base::Error();
  };
  const std::vector<common::Flag> flags = {
      {"h", false, help},
      {"help", false, help},
      {"json", false,
       [&](std::optional<std::string_view> value) -> base::Error {
         if (!value || *value == "true" || *value == "1") {
           cl.json = true;
         } else if (*value == "false" || *value == "0") {
           cl.json = false;
         } else {
           return base::Error::New("invalid value \"" + std::string(*value) + "\" for flag -json");
         }
         return {};
       }},
      {"dir", true,
       [&](std::optional<std::string_view> value) {
         cl.dir = std::string(*value);
         return base::Error();
       }},
  };
  base::Result<std::vector<std::string>> words =
      common::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc), flags);
  if (!words) return base::Fail(words.error());
  cl.words = *std::move(words);
  return cl;
}

int Run(int argc, char** argv) {
  base::Result<CommandLine> parsed = Parse(argc, argv);
  if (!parsed) return UsageError(parsed.error().text());
  const CommandLine& cl = *parsed;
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
    std::vector<const SetAside*> set_aside;
    for (const SetAside& r : snapshot->set_aside) {
      if (r.session == session) set_aside.push_back(&r);
    }
    if (found == nullptr && set_aside.empty()) {
      std::fprintf(stderr, "tolldesk-outbox: session %s: nothing waits for it in %s\n",
                   base::Quote(session).c_str(), snapshot->path.c_str());
      return 1;
    }
    out = cl.json ? ShowJson(*snapshot, found, set_aside) : ShowText(*snapshot, found, set_aside);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tolldesk::tools::outbox

int main(int argc, char** argv) { return tolldesk::tools::outbox::Run(argc, argv); }
