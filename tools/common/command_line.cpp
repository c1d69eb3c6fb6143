/*
 * Walks the arguments once, collecting words and calling each flag's function as soon as the flag
 * is met, so flags ahead of a failing one have already taken effect when the error returns.
 */
#include "tools/common/command_line.h"

#include <fmt/format.h>

namespace tolldesk::tools::common {

base::Result<std::vector<std::string>> ReadCommandLine(const std::vector<std::string>& args,
                                                       const std::vector<Flag>& flags) {
  std::vector<std::string> words;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (flags_ended || arg.size() < 2 || arg[0] != '-') {
      words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    // Splits at the first '=' only: "--dir=a=b" gives the name "dir" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) {
      return base::Fail(base::Error::New(fmt::format("flag provided but not defined: -{}", name)));
    }
    if (flag->takes_value && !value) {
      if (i + 1 >= args.size()) {
        return base::Fail(base::Error::New(fmt::format("flag needs an argument: -{}", name)));
      }
      // Advancing i takes the next argument whatever it looks like, so "-dir --json" sets dir to
      // "--json".
      value = args[++i];
    }
    if (base::Error err = flag->set(value); err) return base::Fail(err);
  }
  return words;
}

}  // namespace tolldesk::tools::common
