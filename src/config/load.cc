/*
 * Builds one configuration by letting each source write over the previous one in the same Config:
 * built-in defaults, the file at the default path, environment variables, then flags, which parse
 * straight into the fields. A file named by -config is read last but mostly ranks below the
 * others, filling fields that are still open. ExplicitlySet travels alongside to record whether a
 * defaulted field came from a real source, which the field's value alone cannot show. Range and
 * layout checks run at the end, after the last source has written.
 */
#include "config/load.h"

#include <climits>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "config/irc_secrets.h"

namespace pellomira::config {
namespace {

// "1", "true", "yes", "on" / "0", "false", "no", "off" (trimmed, any case); else `def`.
bool EnvBool(const std::string& raw, bool def) {
  std::string v = ToLower(Trim(raw));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

// A signed decimal integer without blanks; else `def`.
int EnvInt(const std::string& raw, int def) {
  long long n = 0;
  // Parsing in 64 bits first lets the range check happen before narrowing: 3000000000 parses,
  // exceeds INT_MAX and yields `def` instead of a wrapped number.
  if (!ParseInt64(raw, n) || n < INT_MIN || n > INT_MAX) return def;
  return static_cast<int>(n);
}

// Replaces `field` with the variable's value when that is not empty; reports whether it did.
bool EnvText(const Environment& env, const char* name, std::string& field) {
  std::string v = env(name);
  if (v.empty()) return false;
  field = std::move(v);
  return true;
}

// Which of the fields with non-empty built-in defaults were set by a source before the
// explicit configuration file is read.
struct ExplicitlySet {
  bool server = false;
  bool name = false;
  bool dir = false;
};

void ApplyEnvironment(const Environment& env, Config& cfg, ExplicitlySet& set) {
  // The |= operator does not short-circuit, so the variable is applied even when the file already
  // set the flag; writing `set.server || EnvText(...)` would skip it.
  set.server |= EnvText(env, "SERVER_BASE_URL", cfg.ServerBaseURL);
  set.name |= EnvText(env, "CLIENT_NAME", cfg.ClientName);
  EnvText(env, "CLIENT_ID", cfg.ClientID);
  EnvText(env, "CLIENT_TOKEN", cfg.ClientToken);
  set.dir |= EnvText(env, "DOWNLOAD_DIR", cfg.DownloadDir);
  cfg.ExtractArchives = EnvBool(env("PELLOMIRA_EXTRACT_ARCHIVES"), cfg.ExtractArchives);
  EnvText(env, "PELLOMIRA_EXTRACT_LAYOUT", cfg.ExtractLayout);
  if (cfg.ExtractLayout.empty()) cfg.ExtractLayout = kDefaultExtractLayout;
  cfg.ExtractDeleteOriginal =
      EnvBool(env("PELLOMIRA_EXTRACT_DELETE_ORIGINAL"), cfg.ExtractDeleteOriginal);
  // A value that does not parse or lies outside 0..3 is ignored, so with "7" the depth reached so
  // far stays.
  if (long long depth = 0;
      ParseInt64(env("PELLOMIRA_EXTRACT_NESTED_DEPTH"), depth) && depth >= 0 && depth <= 3) {
    cfg.ExtractNestedDepth = static_cast<int>(depth);
  }
  // The fallback here is the constant, not the current field, because the file reading assigns
  // none of these interval and limit settings.
  cfg.HeartbeatInterval = std::chrono::seconds(EnvInt(
      env("HEARTBEAT_INTERVAL_SECONDS"), static_cast<int>(kDefaultHeartbeatInterval.count())));
  cfg.HeartbeatExtendSeconds =
      EnvInt(env("HEARTBEAT_EXTEND_SECONDS"), kDefaultHeartbeatExtendSeconds);
  cfg.DedupeClaimTTLSeconds =
      EnvInt(env("DEDUPE_CLAIM_TTL_SECONDS"), kDefaultDedupeClaimTTLSeconds);
  cfg.MaxConcurrentDownloads =
      EnvInt(env("MAX_CONCURRENT_DOWNLOADS"), kDefaultMaxConcurrentDownloads);
  cfg.LogLevel = kDefaultLogLevel;
  EnvText(env, "LOG_LEVEL", cfg.LogLevel);
  cfg.EnableWebUI = EnvBool(env("PELLOMIRA_WEBUI"), true);
  cfg.OpenBrowser = EnvBool(env("PELLOMIRA_OPEN_BROWSER"), false);
  cfg.NoBrowser = EnvBool(env("PELLOMIRA_NO_BROWSER"), false);
  if (!EnvText(env, "PELLOMIRA_WEBUI_ADDR", cfg.WebUIListenAddr) && cfg.WebUIListenAddr.empty()) {
    cfg.WebUIListenAddr = kDefaultWebUIListenAddr;
  }
  EnvText(env, "PELLOMIRA_WEBUI_PASSWORD_FILE", cfg.WebUIPasswordFile);
  if (long long mib = 0; ParseInt64(env("PELLOMIRA_DISK_RESERVE_MIB"), mib) && mib >= 0) {
    cfg.DiskReserveMiB = mib;
  }
  cfg.WebUILANNoPassword = EnvBool(env("PELLOMIRA_WEBUI_LAN_NO_PASSWORD"), cfg.WebUILANNoPassword);
}

// The second, narrower reading when -config named the file: it fills what the default-path
// file, the environment and the flags left open.
void ApplyExplicitFile(const Environment& env, const FlagSet& flags, const ExplicitlySet& set,
                       Config& cfg) {
  // A separate Config receives this file, because reading it into `cfg` would overwrite values
  // from the environment and the flags.
  Config ex;
  ex.ConfigPath = cfg.ConfigPath;
  ReadConfigFile(cfg.ConfigPath, ex);
  auto fill_empty = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill_empty(cfg.ClientID, ex.ClientID);
  fill_empty(cfg.ClientToken, ex.ClientToken);
  // These have non-empty built-in defaults: "fill when empty" alone would never let the
  // explicit file set them, so a value still at its built-in default counts as open.
  auto fill_default = [](std::string& field, bool was_set, const std::string& value) {
    // With no earlier source, `field` holds the built-in name and was_set is false, so a non-empty
    // file value replaces it. After CLIENT_NAME=den, was_set is true and "den" stays. An empty
    // field, as after -name "", is filled either way.
    if (!value.empty() && (field.empty() || !was_set)) field = value;
  };
  fill_default(cfg.ServerBaseURL, set.server, ex.ServerBaseURL);
  fill_default(cfg.ClientName, set.name, ex.ClientName);
  fill_default(cfg.DownloadDir, set.dir, ex.DownloadDir);
  auto open = [&](const char* flag, const char* var) {
    // Presence counts, not validity: PELLOMIRA_EXTRACT_ARCHIVES=maybe changes nothing in
    // ApplyEnvironment, yet it still closes the field to this file.
    return !flags.WasSet(flag) && env(var).empty();
  };
  if (open("extract-archives", "PELLOMIRA_EXTRACT_ARCHIVES")) {
    cfg.ExtractArchives = ex.ExtractArchives;
  }
  if (open("extract-nested-depth", "PELLOMIRA_EXTRACT_NESTED_DEPTH")) {
    cfg.ExtractNestedDepth = ex.ExtractNestedDepth;
  }
  if (open("extract-layout", "PELLOMIRA_EXTRACT_LAYOUT")) cfg.ExtractLayout = ex.ExtractLayout;
  if (open("extract-delete-original", "PELLOMIRA_EXTRACT_DELETE_ORIGINAL")) {
    cfg.ExtractDeleteOriginal = ex.ExtractDeleteOriginal;
  }
  // No flag or variable carries this id, so the explicitly named file's value replaces the one
  // from the default path.
  cfg.InstanceID = ex.InstanceID;
  if (!cfg.PairedAt) cfg.PairedAt = ex.PairedAt;
  if (!cfg.RevokedAt) cfg.RevokedAt = ex.RevokedAt;
  if (!cfg.AuthPausedAt) cfg.AuthPausedAt = ex.AuthPausedAt;
  cfg.ClampedTimes.insert(ex.ClampedTimes.begin(), ex.ClampedTimes.end());
  // The IRC settings are taken whole or not at all; a single network or a default nick already
  // present keeps the explicit file's IRC part out entirely.
  if (cfg.IRC.DefaultNick.empty() && cfg.IRC.Networks.empty()) cfg.IRC = ex.IRC.WithDefaults();
  if (open("webui-addr", "PELLOMIRA_WEBUI_ADDR")) {
    cfg.WebUIListenAddr = ex.WebUIListenAddr.empty() ? kDefaultWebUIListenAddr : ex.WebUIListenAddr;
  }
  if (open("webui-password-file", "PELLOMIRA_WEBUI_PASSWORD_FILE")) {
    cfg.WebUIPasswordFile = ex.WebUIPasswordFile;
  }
  if (open("webui-lan-no-password", "PELLOMIRA_WEBUI_LAN_NO_PASSWORD")) {
    cfg.WebUILANNoPassword = ex.WebUILANNoPassword;
  }
  if (env("PELLOMIRA_DISK_RESERVE_MIB").empty()) cfg.DiskReserveMiB = ex.DiskReserveMiB;
}

}  // namespace

bool ReadConfigFile(const std::string& path, Config& cfg, ConfigFile* raw) {
  auto text = ReadFile(path, {.regular_only = true});
  if (!text.ok()) return false;
  // Decoding finishes before the first assignment to `cfg`; that order is what leaves it untouched
  // on failure.
  auto decoded = DecodeConfigFile(*text);
  if (!decoded.ok()) return false;
  const ConfigFile& f = *decoded;
  auto take_nonempty = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  take_nonempty(cfg.ServerBaseURL, f.ServerBaseURL);
  take_nonempty(cfg.ClientName, f.ClientName);
  take_nonempty(cfg.ClientID, f.ClientID);
  take_nonempty(cfg.DownloadDir, f.DownloadDir);
  take_nonempty(cfg.ClientToken, f.ClientToken);
  // Down to the disk reserve, stored values replace the current ones even when empty or false. An
  // empty listen address is defaulted later, in ApplyEnvironment or ApplyExplicitFile.
  cfg.ExtractArchives = f.ExtractArchives;
  cfg.ExtractDeleteOriginal = f.ExtractDeleteOriginal;
  cfg.InstanceID = f.InstanceID;
  cfg.PairedAt = f.PairedAt;
  cfg.RevokedAt = f.RevokedAt;
  cfg.AuthPausedAt = f.AuthPausedAt;
  cfg.ClampedTimes = f.ClampedTimes;
  cfg.WebUIListenAddr = f.WebUIListenAddr;
  cfg.WebUIPasswordFile = f.WebUIPasswordFile;
  cfg.WebUILANNoPassword = f.WebUILANNoPassword;
  cfg.DiskReserveMiB = f.DiskReserveMiB;
  if (f.ExtractNestedDepth >= 0 && f.ExtractNestedDepth <= 3) {
    cfg.ExtractNestedDepth = f.ExtractNestedDepth;
  }
  cfg.ExtractLayout = f.ExtractLayout == "same" ? "same" : kDefaultExtractLayout;
  cfg.IRC = f.IRC.WithDefaults();
  // The file's own IRC settings are already in place, so secrets that fail to load only skip this
  // merge.
  if (auto secrets = LoadIRCSecrets(path); secrets.ok()) {
    cfg.IRC = MergeIRCSecrets(cfg.IRC, *secrets).WithDefaults();
  }
  if (raw) *raw = f;
  return true;
}

LoadOutcome LoadWith(const LoadInputs& inputs, const localization::Localizer* localizer) {
  const Environment env = inputs.env ? inputs.env : ProcessEnvironment();
  const localization::Localizer english;
  const localization::Localizer& l = localizer ? *localizer : english;
  LoadOutcome out;
  Config& cfg = out.config;

  cfg = Defaults(DefaultConfigPath(env));
  ConfigFile base;
  ExplicitlySet set;
  if (ReadConfigFile(cfg.ConfigPath, cfg, &base)) {
    // Judged from the raw file, because cfg.ServerBaseURL is non-empty here even when the file
    // says nothing about it.
    set.server = !base.ServerBaseURL.empty();
    set.name = !base.ClientName.empty();
    set.dir = !base.DownloadDir.empty();
  }
  // Must run before the flags are registered: each flag takes the field's present value as its
  // default, so a variable applied later would override the command line.
  ApplyEnvironment(env, cfg, set);

  cfg.RePair = false;
  cfg.PrintCodeOnly = false;
  cfg.Headless = false;
  int heartbeat_seconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(cfg.HeartbeatInterval).count());
  FlagSet flags(inputs.program);
  flags.String(&cfg.ConfigPath, "config", l.T("flag.config"));
  flags.String(&cfg.ServerBaseURL, "server", "SERVER_BASE_URL");
  flags.String(&cfg.ClientName, "name", "CLIENT_NAME");
  flags.String(&cfg.ClientID, "client-id", "CLIENT_ID (uuid)");
  // The token is the client's secret: its flag shows no default, so usage text never holds it.
  std::string token_flag;
  flags.String(&token_flag, "token", "CLIENT_TOKEN (X-Client-Token)");
  flags.String(&cfg.DownloadDir, "dir", "DOWNLOAD_DIR");
  flags.Bool(&cfg.ExtractArchives, "extract-archives",
             "DEPRECATED (ignored): set extraction in the pellomira portal");
  flags.Int(&cfg.ExtractNestedDepth, "extract-nested-depth",
            "DEPRECATED (ignored): nested archive depth BETA is configured in the portal");
  flags.String(&cfg.ExtractLayout, "extract-layout",
               "DEPRECATED (ignored): extraction layout is configured in the portal");
  flags.Bool(&cfg.ExtractDeleteOriginal, "extract-delete-original",
             "DEPRECATED (ignored): original deletion is configured in the portal");
  flags.Bool(&cfg.RePair, "re-pair", l.T("flag.repair"));
  flags.Bool(&cfg.PrintCodeOnly, "print-code-only", l.T("flag.print_code_only"));
  flags.Bool(&cfg.EnableWebUI, "webui", l.T("flag.webui"));
  flags.Bool(&cfg.Headless, "headless", l.T("flag.headless"));
  flags.Bool(&cfg.OpenBrowser, "open-browser", l.T("flag.open_browser"));
  flags.Bool(&cfg.NoBrowser, "no-browser", l.T("flag.no_browser"));
  flags.String(&cfg.WebUIListenAddr, "webui-addr", l.T("flag.webui_addr"));
  flags.String(&cfg.WebUIPasswordFile, "webui-password-file",
               "File containing Web UI Basic Auth password (mode 0600)");
  flags.Bool(&cfg.WebUILANNoPassword, "webui-lan-no-password",
             "Explicitly allow LAN Web UI without password (trusted LAN only)");
  flags.Int(&heartbeat_seconds, "heartbeat-interval", "HEARTBEAT_INTERVAL_SECONDS");
  flags.Int(&cfg.HeartbeatExtendSeconds, "heartbeat-extend", "HEARTBEAT_EXTEND_SECONDS");
  flags.Int(&cfg.DedupeClaimTTLSeconds, "dedupe-ttl", "DEDUPE_CLAIM_TTL_SECONDS");
  flags.Int(&cfg.MaxConcurrentDownloads, "max-concurrent", "MAX_CONCURRENT_DOWNLOADS");
  flags.String(&cfg.LogLevel, "log-level", "LOG_LEVEL (info|debug)");
  out.usage = flags.Usage();

  if (inputs.exit_on_flag_error) {
    flags.ParseOrExit(inputs.args);
  } else if (Error err = flags.Parse(inputs.args)) {
    out.flag_error = std::move(err);
    // On this path the headless rules, the explicit file and the final checks are skipped, so the
    // configuration returned beside a flag error is only partly built.
    return out;
  }
  // token_flag starts empty; copying it without this test would wipe a token that came from the
  // file or CLIENT_TOKEN.
  if (flags.WasSet("token")) cfg.ClientToken = token_flag;
  set.server |= flags.WasSet("server");
  set.name |= flags.WasSet("name");
  set.dir |= flags.WasSet("dir");

  cfg.HeartbeatInterval = std::chrono::seconds(heartbeat_seconds);
  if (cfg.Headless) {
    // Headless turns the web interface off only when nobody asked for it: `-headless -webui` or a
    // non-empty PELLOMIRA_WEBUI leaves EnableWebUI as parsed.
    if (!flags.WasSet("webui") && env("PELLOMIRA_WEBUI").empty()) cfg.EnableWebUI = false;
    cfg.OpenBrowser = false;
  }
  if (cfg.NoBrowser) cfg.OpenBrowser = false;
  if (flags.WasSet("config")) ApplyExplicitFile(env, flags, set, cfg);

  // Flag values reach this point unchecked. A depth of 5 given by flag becomes 0, whereas 5 from
  // the environment was ignored and kept the earlier value.
  if (cfg.ExtractNestedDepth < 0 || cfg.ExtractNestedDepth > 3) cfg.ExtractNestedDepth = 0;
  if (cfg.ExtractLayout != "separate" && cfg.ExtractLayout != "same") {
    cfg.ExtractLayout = kDefaultExtractLayout;
  }
  // ReadConfigFile applies these defaults only on success, so this call covers a run in which no
  // file could be read.
  cfg.IRC = cfg.IRC.WithDefaults();
  return out;
}

Config Load(const localization::Localizer* localizer, int argc, char** argv) {
  LoadInputs inputs;
  if (argc > 0 && argv[0]) inputs.program = argv[0];
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  // Flag errors end the process, so dropping flag_error and usage below loses nothing.
  inputs.exit_on_flag_error = true;
  return LoadWith(inputs, localizer).config;
}

}  // namespace pellomira::config
