/*
 * Supplies the fixed version and capability lists, copies them and the build values into the
 * records sent to the server, and folds architecture aliases into one spelling.
 */
#include "api/protocol.h"

#include "base/strings.h"

namespace pellomira::api {

const std::vector<int>& ProtocolVersions() {
  // Built once on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<int> kVersions = {1, 2, 3};
  return kVersions;
}

const std::vector<std::string>& Capabilities() {
  static const std::vector<std::string> kCapabilities = {"http_download", "xdcc_pack",
                                                         "irc_command",   "irc_tls_policy",
                                                         "job_pause",     "archive_extract"};
  return kCapabilities;
}

ClientProtocolInfo NewClientProtocolInfo(std::string instance_id) {
  return {.InstanceID = std::move(instance_id),
          .ProtocolVersions = ProtocolVersions(),
          .Capabilities = Capabilities()};
}

ClientMetadata MetadataFromBuild(const buildinfo::Info& info) {
  return {.Version = info.Version,
          .Platform = info.Platform,
          .Arch = info.Arch,
          .Variant = info.Variant,
          .BuildCommit = info.BuildCommit,
          .BuildDate = info.BuildDate};
}

std::string NormalizeArch(std::string_view s) {
  // Only the comparison uses the trimmed lower-case form: " X86_64 " gives "amd64", but an unknown
  // " MIPS " returns with its spaces and case.
  std::string v = ToLower(Trim(s));
  if (v == "386" || v == "x86" || v == "i386" || v == "i686") return "386";
  if (v == "amd64" || v == "x86_64") return "amd64";
  if (v == "arm64" || v == "aarch64") return "arm64";
  if (v == "arm") return "arm";
  return std::string(s);
}

}  // namespace pellomira::api
