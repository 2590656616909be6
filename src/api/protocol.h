// What this client tells the server about itself with every lease and pairing start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "buildinfo/buildinfo.h"

namespace pellomira::api {

// The protocol versions this client speaks, in the order they are sent.
const std::vector<int>& ProtocolVersions();
// The capabilities this client announces, in the order they are sent.
const std::vector<std::string>& Capabilities();

// The protocol information for an installation with `instance_id`.
ClientProtocolInfo NewClientProtocolInfo(std::string instance_id);
// The client metadata taken from the build values (the language is not sent).
ClientMetadata MetadataFromBuild(const buildinfo::Info& info);

// Maps an architecture name to the server's vocabulary ("386", "amd64", "arm64", "arm"); other
// names come back unchanged.
std::string NormalizeArch(std::string_view s);

}  // namespace pellomira::api
