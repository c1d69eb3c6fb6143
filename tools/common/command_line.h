// The command line of the operator's tools, read as the gateway reads its own: flags written
// "-name value", "-name=value" or with two leading dashes, before or after the words (the
// command and its arguments); "--" ends the flags, and a lone "-" is a word.
//
// A flag that takes a value takes the text after '=' or else the next argument; a switch takes
// only the text after '=', so that the word after it stays a word. What a value means, and
// whether a flag may be given more than once, is the tool's: each flag hands its value to the
// tool's function.
//
// Thread-safety: a plain function without shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolldesk::tools::common {

struct Flag {
  // What the flag does with its value: the text after '=' (empty optional when there is none,
  // which only a switch sees) or the next argument. Its error ends the reading.
  using Set = std::function<base::Error(std::optional<std::string_view> value)>;

  std::string_view name;  // without dashes
  bool takes_value = false;
  Set set;
};

// Reads `args` (the arguments after the program name) and returns the words in order. Fails
// with "flag provided but not defined: -NAME", "flag needs an argument: -NAME" or the error a
// flag's function returned.
base::Result<std::vector<std::string>> ReadCommandLine(const std::vector<std::string>& args,
                                                       const std::vector<Flag>& flags);

}  // namespace tolldesk::tools::common
