/*
 * Keeps IRC credentials in a file of their own beside client.json. SplitIRCSecrets separates a
 * full IRCConfig into public settings and secrets, PersistIRCSecrets writes the latter, and
 * LoadIRCSecrets followed by MergeIRCSecrets puts them back. Both directions find a network's
 * entry through NetworkSecretKey, so changing the host, port or TLS flag of a network leads to a
 * different key.
 */
#include "config/irc_secrets.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/json_decode.h"
#include "config/paths.h"
#include "config/preserve.h"

namespace pellomira::config {

std::string NetworkSecretKey(const IRCNetwork& network) {
  std::string host = ToLower(Trim(network.Host));
  if (host.empty()) return ToLower(Trim(network.Name));
  int port = network.Port;
  // An unset port and the default written out must give the same key: with TLS, port 0 and port
  // 6697 both end in ":6697".
  if (port <= 0) port = network.TLS ? kDefaultIRCTLSPort : kDefaultIRCPort;
  return fmt::format("{}://{}:{}", network.TLS ? "ircs" : "irc", host, port);
}

std::pair<IRCConfig, IRCSecrets> SplitIRCSecrets(const IRCConfig& irc) {
  // WithDefaults returns a copy, so clearing below never reaches the caller's record.
  IRCConfig pub = irc.WithDefaults();
  IRCSecrets secrets;
  secrets.AutoRegister = pub.AutoRegister;
  secrets.RegistrationEmail = Trim(pub.RegistrationEmail);
  for (IRCNetwork& n : pub.Networks) {
    std::string key = NetworkSecretKey(n);
    // This skip must come before the clearing below, or secrets without a key would be lost.
    if (key.empty()) continue;
    IRCNetworkSecrets entry;
    entry.RegistrationEmail = Trim(n.RegistrationEmail);
    entry.NickServ.Password = n.NickServ.Password;
    entry.SASL.Username = n.SASL.Username;
    entry.SASL.Password = n.SASL.Password;
    if (!entry.RegistrationEmail.empty() || !entry.NickServ.Password.empty() ||
        !entry.SASL.Username.empty() || !entry.SASL.Password.empty()) {
      // Networks with equal host, port and TLS flag share a key; the last one with any secret
      // provides the entry.
      secrets.IRC[key] = std::move(entry);
    }
    n.RegistrationEmail.clear();
    n.NickServ.Password.clear();
    n.SASL.Username.clear();
    n.SASL.Password.clear();
  }
  pub.AutoRegister = false;
  pub.RegistrationEmail.clear();
  return {pub.WithDefaults(), std::move(secrets)};
}

IRCConfig MergeIRCSecrets(const IRCConfig& irc, const IRCSecrets& secrets) {
  IRCConfig out = irc.WithDefaults();
  // Taken over even when false, as SplitIRCSecrets moves the flag entirely into the secrets.
  out.AutoRegister = secrets.AutoRegister;
  out.RegistrationEmail = Trim(secrets.RegistrationEmail);
  for (IRCNetwork& n : out.Networks) {
    std::string key = NetworkSecretKey(n);
    if (key.empty()) continue;
    auto it = secrets.IRC.find(key);
    if (it == secrets.IRC.end()) {
      // A bare host matches whatever the port or TLS flag, so the exact key is tried first.
      std::string host = ToLower(Trim(n.Host));
      if (!host.empty()) it = secrets.IRC.find(host);
    }
    if (it == secrets.IRC.end()) continue;
    const IRCNetworkSecrets& entry = it->second;
    n.RegistrationEmail = Trim(entry.RegistrationEmail);
    auto take = [](std::string& field, const std::string& value) {
      std::string v = Trim(value);
      // A blank stored value leaves the field alone, so a credential still present in client.json
      // survives; the e-mail above is replaced regardless.
      if (!v.empty()) field = std::move(v);
    };
    take(n.NickServ.Password, entry.NickServ.Password);
    take(n.SASL.Username, entry.SASL.Username);
    take(n.SASL.Password, entry.SASL.Password);
  }
  return out;
}

std::string SecretsPath(const std::string& config_path) {
  std::string path = config_path;
  if (Trim(path).empty()) path = DefaultConfigPath(ProcessEnvironment());
  return JoinPath(DirName(path), "irc-secrets.json");
}

Result<IRCSecrets> DecodeIRCSecrets(std::string_view text) {
  auto parsed = ParseConfigJSON(text);
  if (!parsed.ok()) return parsed.error();
  IRCSecrets s;
  JsonFields d(*parsed, "irc-secrets.json", kConfigJson);
  d.Bool("auto_register", s.AutoRegister);
  d.String("registration_email", s.RegistrationEmail);
  if (const Json* irc = d.Value("irc")) {
    d.Fail(RequireObject(*irc, "irc", kConfigJson));
    // The object check keeps the loop from treating another JSON type as a map of networks, and
    // the error check ends it at the first bad entry.
    for (auto it = irc->begin(); !d.err() && irc->is_object() && it != irc->end(); ++it) {
      IRCNetworkSecrets entry;
      // Errors name an entry by its position, such as "irc[0]", because the key itself would put
      // file content, usually the host, into the message.
      std::string where = "irc[" + std::to_string(s.IRC.size()) + "]";
      JsonFields ed(it.value(), where, kConfigJson);
      ed.String("registration_email", entry.RegistrationEmail);
      if (const Json* ns = ed.Value("nickserv")) {
        JsonFields nd(*ns, where + ".nickserv", kConfigJson);
        nd.String("password", entry.NickServ.Password);
        ed.Fail(nd.err());
      }
      if (const Json* sasl = ed.Value("sasl")) {
        JsonFields sd(*sasl, where + ".sasl", kConfigJson);
        sd.String("username", entry.SASL.Username);
        sd.String("password", entry.SASL.Password);
        ed.Fail(sd.err());
      }
      d.Fail(ed.err());
      s.IRC[it.key()] = std::move(entry);
    }
  }
  if (d.err()) return d.err();
  return s;
}

std::string EncodeIRCSecrets(const IRCSecrets& secrets) {
  Json out = Json::object();
  out["auto_register"] = secrets.AutoRegister;
  out["registration_email"] = secrets.RegistrationEmail;
  Json irc = Json::object();
  for (const auto& [key, entry] : secrets.IRC) {  // std::map: byte order, as Go sorts map keys
    Json e = Json::object();
    if (!entry.RegistrationEmail.empty()) e["registration_email"] = entry.RegistrationEmail;
    // Both credential objects are written even when their texts are empty, while an empty e-mail
    // is left out.
    e["nickserv"] = Json{{"password", entry.NickServ.Password}};
    Json sasl = Json::object();
    sasl["username"] = entry.SASL.Username;
    sasl["password"] = entry.SASL.Password;
    e["sasl"] = std::move(sasl);
    irc[key] = std::move(e);
  }
  out["irc"] = std::move(irc);
  return WriteJson(out, {.indent = true, .escape_html = true}) + "\n";
}

Result<IRCSecrets> LoadIRCSecrets(const std::string& config_path) {
  auto text = ReadFile(SecretsPath(config_path), {.regular_only = true});
  if (!text.ok()) {
    // Only absence counts as empty; hiding another read error could lead a later save to replace
    // credentials that exist.
    if (IsNotExist(text.error())) return IRCSecrets{};
    return text.error();
  }
  auto secrets = DecodeIRCSecrets(*text);
  if (!secrets.ok()) return Wrapf(secrets.error(), "decode irc-secrets.json: {}");
  return secrets;
}

Error PersistIRCSecrets(const std::string& config_path, const IRCSecrets& secrets) {
  std::string path = SecretsPath(config_path);
  if (Error err = MkdirAll(DirName(path), 0755)) return err;
  // Runs before the write, with the decoder itself as the test of readability; if this step fails,
  // the new content is not written.
  if (Error err = PreserveUnreadable(
          path, [](std::string_view text) { return DecodeIRCSecrets(text).ok(); })) {
    return err;
  }
  return WriteFileAtomic(path, EncodeIRCSecrets(secrets), {.mode = 0600, .sync_dir = true});
}

}  // namespace pellomira::config
