// Building the configuration from defaults, client.json, the environment and the command line.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "localization/localizer.h"

namespace pellomira::config {

struct LoadInputs {
  std::string program = "pellomira";  // shown in "Usage of PROGRAM:"
  std::vector<std::string> args;      // command-line arguments after the program name
  Environment env;                    // null: the process environment
  // True: a flag error writes the usage to standard error and exits (0 for -h/-help, 2
  // otherwise). False: the error is returned in LoadOutcome::flag_error.
  bool exit_on_flag_error = false;
};

struct LoadOutcome {
  Config config;
  Error flag_error;   // kErrHelp for -h/-help, else the parser's message; empty on success
  std::string usage;  // the usage text with the effective defaults
};

// Runs the whole load: defaults, the file at the default path, environment overrides, flags
// (registered with the values reached so far as defaults, except the token, whose default is
// never shown; help texts from `localizer`, English when null), and a second reading when -config
// names a file. Never fails because of a file: a missing, unreadable or malformed client.json is
// ignored, a malformed irc-secrets.json leaves the IRC settings without secrets. Reads files only.
LoadOutcome LoadWith(const LoadInputs& inputs, const localization::Localizer* localizer);

// LoadWith for this process: argv, the process environment, and exit on flag errors.
Config Load(const localization::Localizer* localizer, int argc, char** argv);

// Reads client.json at `path` into `cfg` with the file rules: non-empty credentials, server,
// name and directory; instance id, times and web interface settings as stored; legacy
// extraction options (depth only within 0..3, layout "same" or "separate"); and the IRC
// settings with their secrets merged from irc-secrets.json beside it. Returns false and leaves
// `cfg` unchanged when the file is missing, unreadable or malformed; true otherwise.
// `raw`, when given, receives the decoded file.
bool ReadConfigFile(const std::string& path, Config& cfg, ConfigFile* raw = nullptr);

}  // namespace pellomira::config
