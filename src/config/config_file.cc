/*
 * Translates between the text of client.json and the in-memory settings. Decoding reads the fields
 * through one JsonFields reader that gathers errors, and hands out the record only if none
 * occurred. Encoding takes a Config and leaves out several keys at their zero value, which
 * decoding restores as the same zero. Times at the limits of the clock travel with their original
 * text in ClampedTimes, so a load and save does not alter them.
 */
#include "config/config_file.h"

#include "base/json.h"
#include "config/json_decode.h"

namespace pellomira::config {

Result<ConfigFile> DecodeConfigFile(std::string_view text) {
  auto parsed = ParseConfigJSON(text);
  if (!parsed.ok()) return parsed.error();
  ConfigFile f;
  JsonFields d(*parsed, "client.json", kConfigJson);
  auto time_field = [&](const char* key, std::optional<SysTime>& out) {
    d.OptionalTime(key, out);
    // A time equal to either end of the clock's range is taken as clamped, so its source text is
    // kept under the same key for put_time.
    if (out && (*out == SysTime::min() || *out == SysTime::max())) {
      f.ClampedTimes[key] = (*parsed)[key].get<std::string>();
    }
  };
  d.String("server_base_url", f.ServerBaseURL);
  d.String("client_id", f.ClientID);
  d.String("client_token", f.ClientToken);
  d.String("instance_id", f.InstanceID);
  time_field("paired_at", f.PairedAt);
  d.String("client_name", f.ClientName);
  d.String("download_dir", f.DownloadDir);
  d.Bool("extract_archives", f.ExtractArchives);
  d.Int("extract_nested_depth", f.ExtractNestedDepth);
  d.String("extract_layout", f.ExtractLayout);
  d.Bool("extract_delete_original", f.ExtractDeleteOriginal);
  time_field("revoked_at", f.RevokedAt);
  time_field("auth_paused_at", f.AuthPausedAt);
  d.String("webui_addr", f.WebUIListenAddr);
  d.String("webui_password_file", f.WebUIPasswordFile);
  d.Bool("webui_lan_no_password", f.WebUILANNoPassword);
  // Read by hand so that a value such as -5 or "10" leaves the reserve unset instead of failing
  // the whole file; 0 is kept as an explicit value.
  if (const Json* reserve = d.Value("disk_reserve_mib")) {
    if (reserve->is_number_integer() && reserve->get<int64_t>() >= 0) {
      f.DiskReserveMiB = reserve->get<int64_t>();
    }
  }
  if (const Json* irc = d.Value("irc")) {
    auto decoded = IRCConfig::FromJSON(*irc);
    if (!decoded.ok()) {
      d.Fail(decoded.error());
    } else {
      f.IRC = std::move(decoded).value();
    }
  }
  if (d.err()) return d.err();
  return f;
}

std::string EncodeConfigFile(const Config& cfg) {
  Json out = Json::object();
  auto put_time = [&](const char* key, const std::optional<SysTime>& t) {
    if (!t) return;
    auto read = cfg.ClampedTimes.find(key);
    bool clamped = *t == SysTime::min() || *t == SysTime::max();
    // Both conditions are needed: text kept from an earlier read must not be written once the
    // field holds an ordinary time, and a limit value without kept text is formatted as usual.
    out[key] = clamped && read != cfg.ClampedTimes.end() ? read->second : FormatRFC3339UTC(*t);
  };
  out["server_base_url"] = cfg.ServerBaseURL;
  out["client_id"] = cfg.ClientID;
  out["client_token"] = cfg.ClientToken;
  if (!cfg.InstanceID.empty()) out["instance_id"] = cfg.InstanceID;
  put_time("paired_at", cfg.PairedAt);
  out["client_name"] = cfg.ClientName;
  out["download_dir"] = cfg.DownloadDir;
  if (cfg.ExtractArchives) out["extract_archives"] = true;
  if (cfg.ExtractNestedDepth != 0) out["extract_nested_depth"] = cfg.ExtractNestedDepth;
  if (!cfg.ExtractLayout.empty()) out["extract_layout"] = cfg.ExtractLayout;
  if (cfg.ExtractDeleteOriginal) out["extract_delete_original"] = true;
  put_time("revoked_at", cfg.RevokedAt);
  put_time("auth_paused_at", cfg.AuthPausedAt);
  if (!cfg.WebUIListenAddr.empty()) out["webui_addr"] = cfg.WebUIListenAddr;
  if (!cfg.WebUIPasswordFile.empty()) out["webui_password_file"] = cfg.WebUIPasswordFile;
  if (cfg.WebUILANNoPassword) out["webui_lan_no_password"] = true;
  // Tests presence, not the number, so an explicit 0 is written.
  if (cfg.DiskReserveMiB) out["disk_reserve_mib"] = *cfg.DiskReserveMiB;
  out["irc"] = cfg.IRC.ToJSON();
  return WriteJson(out, {.indent = true, .escape_html = true}) + "\n";
}

}  // namespace pellomira::config
