// The validated form of a job's download instruction. Pure: no I/O, no clock, no configuration.
// Every failure is a plain error with one fixed message (some followed by a detail).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "base/json.h"

namespace pellomira::instruction {

// The job's output names, each trimmed. Dir is relative to the download root and may be empty.
struct InstructionOutput {
  std::string Dir;
  std::string FilenameVideo;
  std::string FilenameSubtitle;

  bool operator==(const InstructionOutput&) const = default;
};

struct IRCInstruction {
  std::string Host;
  int Port = 0;
  bool TLS = false;
  std::string TLSVerification;
  std::string TLSSPKIPinSHA256;
  std::string Channel;
  std::string Bot;
  int64_t Package = 0;   // 0 for irc_command
  std::string Filename;  // the name the bot is expected to offer
  std::string DownloadMethod;
  std::string SourceID;
  std::string CommandTargetKind;
  std::string CommandTarget;
  std::string DownloadCommand;
  std::string Network;
  std::vector<std::string> PrerequisiteChannels;  // join list, ends with Channel

  bool operator==(const IRCInstruction&) const = default;
};

struct IRCXDCCPlan {
  IRCInstruction IRC;
  InstructionOutput Output;
};

struct ParsedInstruction {
  std::string Mode;
  std::string VideoURL;
  int64_t ExpectedSize = 0;
  InstructionOutput Output;
  std::optional<IRCInstruction> IRC;  // set for xdcc only
  std::string DedupeKey;
  std::string Provider;
  std::string CandidateID;
  std::string WebsiteURL;
  api::QualityInfo Quality;
};

inline constexpr const char* kModeSingle = "single";
inline constexpr const char* kModeXDCC = "xdcc";
inline constexpr const char* kMethodXDCCNumeric = "xdcc_numeric";
inline constexpr const char* kMethodIRCCommand = "irc_command";

// Validates `instruction` (with the payload's download_path, used as Dir when the output has
// none) into a ParsedInstruction. Mode blank means "single"; "single" needs a video URL and no
// download method; "xdcc" goes through BuildIRCXDCCPlan. Errors: "missing output.filename_video",
// "invalid http download_method", "missing instruction.video_url",
// "unsupported instruction.mode: <mode>", and every error of BuildIRCXDCCPlan.
Result<ParsedInstruction> ParseDownloadInstruction(const api::DownloadInstruction& instruction,
                                                   const std::optional<std::string>& download_path);

// The IRC plan of an xdcc instruction. For irc_command it proves that the command can only ask
// the selected bot, in the selected channel, for the selected file, and that the output stays a
// plain relative name. Errors, in order of the checks: "instruction.mode is not xdcc",
// "missing instruction.irc", "missing output.filename_video", "missing irc.channel",
// "missing irc.bot", the TLS policy errors; for xdcc_numeric "missing irc.package",
// "invalid irc.package", then "invalid irc.channel" and "invalid irc.bot" (a channel or bot
// that could end or split an IRC line); for irc_command "irc_command cannot carry pack number",
// the ValidateIRCCommandSource and ValidateCommandOutput errors; then
// "unsupported irc download_method: <method>", "too many prerequisite channels",
// "invalid prerequisite channel", "missing irc.port",
// "missing irc.host and no legacy network fallback".
Result<IRCXDCCPlan> BuildIRCXDCCPlan(const api::DownloadInstruction& instruction,
                                     const std::optional<std::string>& download_path);

// The output path relative to the download root with forward slashes (display only).
std::string RelativeOutputPath(const InstructionOutput& output);

// TLS policy of an IRC source. Mode "" means "strict"; without TLS only "strict" is allowed
// ("irc_tls_policy_requires_tls"); "pinned" needs a canonical padded Base64 SHA-256 pin
// ("irc_tls_invalid_spki_pin"); "strict" and "unverified" take no pin ("irc_tls_unexpected_pin");
// other modes: "irc_tls_unknown_verification_mode". Exact, case-sensitive comparison.
Error ValidateIRCTLSPolicy(bool tls, const std::string& mode, const std::string& pin);

// A channel name: starts with "#", at most 81 bytes, no control character, space or comma.
bool ValidIRCChannel(const std::string& name);

// An irc_command output: the video name is a plain name without ":" and the directory (with "\"
// read as "/") is relative, without ":", control characters or ".." elements. Errors:
// "unsafe irc_command output filename", "unsafe irc_command output directory".
Error ValidateCommandOutput(const std::string& dir, const std::string& filename_video,
                            const std::string& filename_subtitle);

// The irc_command source checks, also repeated just before an irc_command session. Errors:
// "invalid irc_command source", "invalid irc_command filename", "invalid irc_command command",
// "irc_command must match selected bot and filename", "unsupported irc_command target".
Error ValidateIRCCommandSource(const std::string& source_id, const std::string& host, int port,
                               const std::string& channel, const std::string& bot,
                               const std::string& filename, const std::string& target_kind,
                               const std::string& target, const std::string& command);

// The pack number of irc.package (a JSON number or a decimal text). Errors: "missing irc.package"
// when absent, null or blank; "invalid irc.package" for anything that is not a whole number
// above 0.
Result<int64_t> ParseRequiredPackage(const Json& value);

}  // namespace pellomira::instruction
