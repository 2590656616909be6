// The application driver.
#pragma once

#include "base/error.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"

namespace pellomira::app {

// Runs the client until the stop signal (SIGINT/SIGTERM) or the end of the console worker.
// Returns no error on an orderly end; "bootstrap failed: ...", "pairing failed: ...",
// "runner exited: ..." otherwise.
Error Run(const config::Config& cfg, const buildinfo::Info& info);

}  // namespace pellomira::app
