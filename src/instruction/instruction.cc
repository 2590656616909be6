/*
 * Turns a download instruction into a validated plan. ParseDownloadInstruction builds the output
 * names, then either checks the plain URL case itself or hands over to BuildIRCXDCCPlan, which
 * copies the IRC fields into the plan and lets checkMethod apply the rules of the chosen request
 * method. The first failed check ends the work with its error, so the order of the checks decides
 * which message a caller sees. Some fields are trimmed and others kept raw, which matters because
 * the irc_command checks compare the filename byte for byte.
 */
#include "instruction/instruction.h"

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"

namespace pellomira::instruction {
namespace {

constexpr size_t kMaxPrerequisiteChannels = 12;
constexpr size_t kMaxChannelBytes = 81;
constexpr size_t kMaxCommandFilenameBytes = 255;
constexpr size_t kMaxCommandBytes = 512;
constexpr size_t kMaxNickLength = 30;

// Bytes from 128 up do not count as control characters, so multi-byte UTF-8 text passes.
bool isControl(unsigned char b) { return b < 32 || b == 127; }

bool hasControl(std::string_view s) {
  for (char c : s) {
    if (isControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// (?i)^[0-9a-f]{8}-(?:[0-9a-f]{4}-){3}[0-9a-f]{12}$
bool validSourceID(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dash positions follow from the group lengths 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isHex(id[i])) return false;
  }
  return true;
}

bool validBotNick(const std::string& bot) {
  if (bot.empty() || bot.size() > kMaxNickLength || !isLetter(bot[0])) return false;
  for (char c : bot) {
    bool ok = isLetter(c) || (c >= '0' && c <= '9') ||
              std::string_view("_[]{}|^-`").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// One parameter of an IRC line (JOIN channel, PRIVMSG bot): nothing that ends the line or
// turns the parameter into several targets.
bool safeIRCParam(const std::string& s) {
  return !hasControl(s) && s.find_first_of(" ,") == std::string::npos;
}

bool validCommandFilename(const std::string& name) {
  if (name.empty() || name.size() > kMaxCommandFilenameBytes || !ValidUTF8(name) ||
      hasControl(name) || name.find_first_of("/\\") != std::string::npos || name == "." ||
      name == "..") {
    return false;
  }
  if (name == Trim(name)) return true;
  // Bots do offer names with one leading space; nothing else may differ from its trimmed form.
  std::string rest = name.substr(1);
  // " a.mkv" passes, while "  a.mkv" fails because its rest still starts with a space, and a lone
  // space fails because its rest is empty.
  return name[0] == ' ' && !rest.empty() && rest == Trim(rest);
}

bool commandMatches(const std::string& command, const std::string& bot,
                    const std::string& filename) {
  // In "!Bot a.mkv" the first space is at 4, so the nick is the 3 characters from index 1 and the
  // filename starts at index 5. A space below index 2 would mean an empty nick. A second space
  // belongs to the filename, which is how a name with a leading space matches.
  size_t space = command.find(' ');
  if (space == std::string::npos || space < 2 || command[0] != '!') return false;
  // The nick is compared without regard to case, the filename exactly.
  return EqualFold(command.substr(1, space - 1), bot) && command.substr(space + 1) == filename;
}

Result<InstructionOutput> buildOutput(const api::DownloadInstruction& in,
                                      const std::optional<std::string>& download_path) {
  InstructionOutput out;
  if (in.Output) {
    out.Dir = Trim(in.Output->Dir);
    out.FilenameVideo = Trim(in.Output->FilenameVideo);
    out.FilenameSubtitle = Trim(in.Output->FilenameSubtitle);
  }
  // The payload's path is only a fallback; a non-blank output.Dir wins.
  if (out.Dir.empty() && download_path) out.Dir = Trim(*download_path);
  if (out.FilenameVideo.empty()) return Error::New("missing output.filename_video");
  return out;
}

// Removes duplicates by lower-cased name while keeping the first spelling and position: "#A",
// "#a", "#b" with channel "#c" gives "#A", "#b", "#c". The linear search is enough because the
// caller has already limited the number of prerequisites.
std::vector<std::string> joinList(const std::vector<std::string>& prerequisites,
                                  const std::string& channel) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto add = [&](const std::string& name) {
    std::string key = ToLower(name);
    for (const std::string& s : seen) {
      if (s == key) return;
    }
    seen.push_back(key);
    out.push_back(name);
  };
  for (const std::string& raw : prerequisites) {
    std::string name = Trim(raw);
    if (!name.empty()) add(name);
  }
  add(channel);
  return out;
}

// The request-method part of the plan: the pack number, or the irc_command proofs.
Error checkMethod(const api::IRCXDCCInfo& irc, const std::string& raw_source_id,
                  const InstructionOutput& output, IRCInstruction& plan) {
  // Reads the method, channel, bot and the other source fields from the plan, so the caller must
  // fill them in first; the only field written here is Package.
  if (plan.DownloadMethod == kMethodXDCCNumeric) {
    Result<int64_t> pack = ParseRequiredPackage(irc.Package);
    if (!pack.ok()) return pack.error();
    plan.Package = *pack;
    // The numeric request names channel and bot on IRC lines; nothing may end or split them.
    if (!safeIRCParam(plan.Channel)) return Error::New("invalid irc.channel");
    if (!safeIRCParam(plan.Bot)) return Error::New("invalid irc.bot");
    return {};
  }
  if (plan.DownloadMethod == kMethodIRCCommand) {
    if (!irc.Package.is_null()) return Error::New("irc_command cannot carry pack number");
    // The source ID is passed untrimmed: surrounding white space makes it longer than 36
    // characters and fails the check, although the plan holds the trimmed form.
    if (Error err = ValidateIRCCommandSource(raw_source_id, plan.Host, plan.Port, plan.Channel,
                                             plan.Bot, plan.Filename, plan.CommandTargetKind,
                                             plan.CommandTarget, plan.DownloadCommand)) {
      return err;
    }
    if (Error err =
            ValidateCommandOutput(output.Dir, output.FilenameVideo, output.FilenameSubtitle)) {
      return err;
    }
    plan.Package = 0;
    return {};
  }
  return Errorf("unsupported irc download_method: {}", plan.DownloadMethod);
}

}  // namespace

// The TLS test comes first, so without TLS any mode other than strict gets the same error, even an
// unknown one. A pin given with strict or an empty mode is refused rather than ignored.
Error ValidateIRCTLSPolicy(bool tls, const std::string& mode, const std::string& pin) {
  std::string m = mode.empty() ? "strict" : mode;
  if (!tls && m != "strict") return Error::New("irc_tls_policy_requires_tls");
  if (m == "pinned") {
    std::optional<std::string> raw = DecodeBase64Strict(pin);
    // A SHA-256 digest is 32 bytes, so a pin that decodes to another length cannot be one.
    if (!raw || raw->size() != 32) {
      return Error::New("irc_tls_invalid_spki_pin");
    }
    return {};
  }
  if (m == "strict" || m == "unverified") {
    if (!pin.empty()) return Error::New("irc_tls_unexpected_pin");
    return {};
  }
  return Error::New("irc_tls_unknown_verification_mode");
}

bool ValidIRCChannel(const std::string& name) {
  return !name.empty() && name[0] == '#' && name.size() <= kMaxChannelBytes && !hasControl(name) &&
         name.find_first_of(" ,") == std::string::npos;
}

Error ValidateCommandOutput(const std::string& dir, const std::string& filename_video,
                            const std::string& /*filename_subtitle*/) {
  const std::string& name = filename_video;
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string::npos || hasControl(name)) {
    return Error::New("unsafe irc_command output filename");
  }
  // Backslashes are normalised before splitting, so "a\..\b" yields the elements "a", ".." and "b"
  // and is refused. Elements are compared whole, so a directory named "a..b" is accepted.
  std::string d = ReplaceAll(dir, "\\", "/");
  bool unsafe = StartsWith(d, "/") || Contains(d, ":") || hasControl(d);
  for (const std::string& part : Split(d, "/")) unsafe = unsafe || part == "..";
  if (!d.empty() && unsafe) return Error::New("unsafe irc_command output directory");
  return {};
}

Error ValidateIRCCommandSource(const std::string& source_id, const std::string& host, int port,
                               const std::string& channel, const std::string& bot,
                               const std::string& filename, const std::string& target_kind,
                               const std::string& target, const std::string& command) {
  // Only emptiness and white space are tested here; the host is not resolved or parsed.
  bool host_ok = !host.empty() && host.find_first_of("\r\n \t") == std::string::npos;
  if (!validSourceID(source_id) || !host_ok || port < 1 || port > 65535 || !validBotNick(bot) ||
      !ValidIRCChannel(channel)) {
    return Error::New("invalid irc_command source");
  }
  if (!validCommandFilename(filename)) return Error::New("invalid irc_command filename");
  if (command.size() > kMaxCommandBytes || !ValidUTF8(command) || hasControl(command)) {
    return Error::New("invalid irc_command command");
  }
  // Relies on the nick check above: a valid nick has no space, so the first space in the command
  // is a reliable end of the nick.
  if (!commandMatches(command, bot, filename)) {
    return Error::New("irc_command must match selected bot and filename");
  }
  // The kind must be exactly "channel", while the target may differ from the selected channel in
  // case.
  if (target_kind != "channel" || !EqualFold(target, channel)) {
    return Error::New("unsupported irc_command target");
  }
  return {};
}

// Accepts the pack number in each JSON form it may arrive in, text, unsigned, signed or floating
// point, and narrows it to int64_t only after a range check. Null and blank text count as missing;
// other unusable values count as invalid.
Result<int64_t> ParseRequiredPackage(const Json& value) {
  const Error invalid = Error::New("invalid irc.package");
  if (value.is_null()) return Error::New("missing irc.package");
  if (value.is_string()) {
    std::string text = Trim(value.get<std::string>());
    if (text.empty()) return Error::New("missing irc.package");
    long long n = 0;
    if (!ParseInt64(text, n) || n <= 0) return invalid;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u == 0) return invalid;
    // Compared while still unsigned, because 9223372036854775808 would turn negative in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    auto n = value.get<int64_t>();
    if (n <= 0) return invalid;
    return n;
  }
  if (value.is_number_float()) {
    // 7.0 is accepted as 7 and 7.5 is refused. Writing the test as !(f > 0) also catches NaN, for
    // which that comparison is false.
    double f = value.get<double>();
    // 2^63 and above cannot become a machine integer.
    if (!(f > 0) || f != std::floor(f) || f >= 9223372036854775808.0) return invalid;
    return static_cast<int64_t>(f);
  }
  return invalid;
}

Result<IRCXDCCPlan> BuildIRCXDCCPlan(const api::DownloadInstruction& in,
                                     const std::optional<std::string>& download_path) {
  // A blank mode is not defaulted here, so a direct caller must set it to xdcc.
  if (Trim(in.Mode) != kModeXDCC) return Error::New("instruction.mode is not xdcc");
  if (!in.IRC) return Error::New("missing instruction.irc");
  const api::IRCXDCCInfo& irc = *in.IRC;
  Result<InstructionOutput> output = buildOutput(in, download_path);
  if (!output.ok()) return output.error();
  IRCXDCCPlan plan;
  plan.Output = *output;
  // An alias into the plan, so what checkMethod writes through p is part of the returned result.
  IRCInstruction& p = plan.IRC;
  p.Channel = Trim(irc.Channel);
  p.Bot = Trim(irc.Bot);
  if (p.Channel.empty()) return Error::New("missing irc.channel");
  if (p.Bot.empty()) return Error::New("missing irc.bot");
  if (Error err = ValidateIRCTLSPolicy(irc.TLS, irc.TLSVerification, irc.TLSSPKIPinSHA256)) {
    return err;
  }
  p.Host = Trim(irc.Host);
  p.Port = irc.Port;
  p.TLS = irc.TLS;
  p.TLSVerification = irc.TLSVerification;
  p.TLSSPKIPinSHA256 = irc.TLSSPKIPinSHA256;
  // A blank name falls back to the video name. Otherwise the raw text is kept, since trimming
  // would drop a leading space that the command must reproduce.
  p.Filename = TrimView(irc.Filename).empty() ? plan.Output.FilenameVideo : irc.Filename;
  p.DownloadMethod = Trim(in.DownloadMethod);
  // The default has to be in place before checkMethod, which would report an empty method as
  // unsupported.
  if (p.DownloadMethod.empty()) p.DownloadMethod = kMethodXDCCNumeric;
  p.SourceID = Trim(in.SourceID);
  // Copied untrimmed, so stray white space in these fields reaches the irc_command checks and
  // fails there instead of being silently repaired.
  p.CommandTargetKind = irc.CommandTargetKind;
  p.CommandTarget = irc.CommandTarget;
  p.DownloadCommand = irc.DownloadCommand;
  p.Network = Trim(irc.Network);
  if (Error err = checkMethod(irc, in.SourceID, plan.Output, p)) return err;
  if (irc.PrerequisiteChannels.size() > kMaxPrerequisiteChannels) {
    return Error::New("too many prerequisite channels");
  }
  // Names are tested as given: " #a" is refused because its first character is not "#".
  for (const std::string& ch : irc.PrerequisiteChannels) {
    if (!ValidIRCChannel(ch)) return Error::New("invalid prerequisite channel");
  }
  // An irc_command plan has already proved its host and port in checkMethod, so the network
  // fallback can only apply to xdcc_numeric.
  if (!p.Host.empty()) {
    if (p.Port <= 0) return Error::New("missing irc.port");
  } else if (p.Network.empty()) {
    return Error::New("missing irc.host and no legacy network fallback");
  }
  p.PrerequisiteChannels = joinList(irc.PrerequisiteChannels, p.Channel);
  return plan;
}

Result<ParsedInstruction> ParseDownloadInstruction(
    const api::DownloadInstruction& in, const std::optional<std::string>& download_path) {
  std::string mode = Trim(in.Mode);
  if (mode.empty()) mode = kModeSingle;
  // Runs before the mode is examined, so a missing video name is reported ahead of an unsupported
  // mode.
  Result<InstructionOutput> output = buildOutput(in, download_path);
  if (!output.ok()) return output.error();
  ParsedInstruction p;
  p.Mode = mode;
  p.VideoURL = Trim(in.VideoURL);
  p.ExpectedSize = in.ExpectedSize;
  p.Output = *output;
  p.DedupeKey = Trim(in.DedupeKey);
  p.Provider = Trim(in.Provider);
  p.CandidateID = Trim(in.CandidateID);
  p.WebsiteURL = Trim(in.WebsiteURL);
  p.Quality = in.Quality;
  if (mode == kModeXDCC) {
    // Gets the original instruction and builds the output again from the same inputs, so the
    // plan's output equals the one above.
    Result<IRCXDCCPlan> plan = BuildIRCXDCCPlan(in, download_path);
    if (!plan.ok()) return plan.error();
    p.IRC = plan->IRC;
    p.Output = plan->Output;
    return p;
  }
  if (mode == kModeSingle) {
    // Tested untrimmed, so even a method made only of white space is refused in single mode.
    if (!in.DownloadMethod.empty()) return Error::New("invalid http download_method");
    if (p.VideoURL.empty()) return Error::New("missing instruction.video_url");
    return p;
  }
  return Errorf("unsupported instruction.mode: {}", mode);
}

// Trims again because a caller may pass an output that was not built here. Backslashes are
// converted after joining, so those in the name change too.
std::string RelativeOutputPath(const InstructionOutput& output) {
  std::string dir = Trim(output.Dir);
  std::string name = Trim(output.FilenameVideo);
  if (dir.empty()) return ReplaceAll(name, "\\", "/");
  return ReplaceAll(JoinPath(dir, name), "\\", "/");
}

}  // namespace pellomira::instruction
