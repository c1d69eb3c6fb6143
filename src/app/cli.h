// The command line of the service: five options, each written "-name value", "-name=value" or
// with two leading dashes.
//
// Parsing is done once, at start, on the entry point's thread; the CLI record is then shared
// read-only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tolldesk::app {

struct CLI {
  std::string config_url;         // "config": data URL of the service configuration
  std::string storage_url;        // "storage": the shared store
  std::string advertise_address;  // "advertise-address": told to other services
  int port = 0;                   // "port": of the HTTP server
  std::string path;               // "path": directory of the outbox file
};

struct ParsedCommandLine {
  CLI cli;
  // "-h", "-help" or "--help" was given: show Usage() and end without building anything.
  bool help = false;
};

// Parses the arguments after the program name. An unknown option, a missing or malformed
// value is an error naming the option ("flag provided but not defined: -x"). Parsing stops at
// the first argument that is not an option, or after "--"; such positional arguments are not
// used.
base::Result<ParsedCommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The list of options with their types, help texts and defaults.
std::string Usage(const std::string& program);

}  // namespace tolldesk::app
