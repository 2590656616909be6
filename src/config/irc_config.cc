/*
 * Converts the IRC settings to and from JSON, fills in defaults and checks the reverse-DCC ports.
 * FromJSON leaves absent values at zero or empty, and WithDefaults later turns unset ports and
 * commands into usable values on a copy. Network decoding passes its errors up into the reader of
 * the enclosing object, so FromJSON returns either a full record or an error. A port outside the
 * allowed range is the exception, since it only resets the range.
 */
#include "config/irc_config.h"

#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "config/json_decode.h"

namespace pellomira::config {
namespace {

// Writes the NickServ password and SASL credentials just as n holds them, so they must be blanked
// beforehand where they belong in irc-secrets.json. The registration e-mail is not written at all.
Json NetworkToJSON(const IRCNetwork& n) {
  Json out = Json::object();
  out["name"] = n.Name;
  out["host"] = n.Host;
  out["port"] = n.Port;
  out["tls"] = n.TLS;
  if (!n.Channels.empty()) out["channels"] = n.Channels;
  out["nick"] = n.Nick;
  out["username"] = n.Username;
  out["realname"] = n.Realname;
  Json ns = Json::object();
  if (n.NickServ.RegistrationPending) ns["registration_pending"] = true;
  if (n.NickServ.RequiresRegistration) ns["requires_registration"] = true;
  ns["enabled"] = n.NickServ.Enabled;
  ns["password"] = n.NickServ.Password;
  ns["command"] = n.NickServ.Command;
  out["nickserv"] = std::move(ns);
  Json sasl = Json::object();
  sasl["enabled"] = n.SASL.Enabled;
  sasl["username"] = n.SASL.Username;
  sasl["password"] = n.SASL.Password;
  out["sasl"] = std::move(sasl);
  return out;
}

// The path in where is used in error texts, such as "irc.networks[0]"; nested objects extend it to
// "irc.networks[0].sasl". On failure n may be partly filled, so the caller must heed the returned
// error.
Error NetworkFromJSON(const Json& v, const std::string& where, IRCNetwork& n) {
  JsonFields d(v, where, kConfigJson);
  d.String("name", n.Name);
  d.String("host", n.Host);
  d.Int("port", n.Port);
  d.Bool("tls", n.TLS);
  if (const Json* channels = d.Value("channels")) {
    if (!channels->is_array()) {
      d.Fail(Errorf("json: cannot unmarshal into field {}.channels of type list", where));
    } else {
      for (const Json& c : *channels) {
        // A null element becomes an empty channel name and so keeps its place in the list.
        if (c.is_null()) {
          n.Channels.emplace_back();
        } else if (c.is_string()) {
          n.Channels.push_back(c.get<std::string>());
        } else {
          d.Fail(Errorf("json: cannot unmarshal into field {}.channels of type string", where));
          break;
        }
      }
    }
  }
  d.String("nick", n.Nick);
  d.String("username", n.Username);
  d.String("realname", n.Realname);
  if (const Json* ns = d.Value("nickserv")) {
    JsonFields nd(*ns, where + ".nickserv", kConfigJson);
    nd.Bool("registration_pending", n.NickServ.RegistrationPending);
    nd.Bool("requires_registration", n.NickServ.RequiresRegistration);
    nd.Bool("enabled", n.NickServ.Enabled);
    nd.String("password", n.NickServ.Password);
    nd.String("command", n.NickServ.Command);
    // The nested reader collects its errors apart from d, so they have to be handed over or a bad
    // nickserv value would go unnoticed.
    d.Fail(nd.err());
  }
  if (const Json* sasl = d.Value("sasl")) {
    JsonFields sd(*sasl, where + ".sasl", kConfigJson);
    sd.Bool("enabled", n.SASL.Enabled);
    sd.String("username", n.SASL.Username);
    sd.String("password", n.SASL.Password);
    d.Fail(sd.err());
  }
  return d.err();
}

}  // namespace

IRCConfig IRCConfig::WithDefaults() const {
  IRCConfig c = *this;
  c.DefaultNick = Trim(c.DefaultNick);
  c.RegistrationEmail = Trim(c.RegistrationEmail);
  // The minimum is settled first because an unset maximum is derived from it: minimum 40000
  // without a maximum gives 40000..40010.
  if (c.ReverseDCCPortMin < 1) c.ReverseDCCPortMin = kDefaultReverseDCCPortMin;
  if (c.ReverseDCCPortMax < 1)
    c.ReverseDCCPortMax = c.ReverseDCCPortMin + kDefaultReverseDCCPortSpan;
  // Also reached when only the maximum was set, below the default minimum: 0 and 30000 become
  // 36080 and 30000, then 30000..36080.
  if (c.ReverseDCCPortMax < c.ReverseDCCPortMin) {
    std::swap(c.ReverseDCCPortMin, c.ReverseDCCPortMax);
  }
  for (IRCNetwork& n : c.Networks) {
    n.Name = Trim(n.Name);
    n.Host = Trim(n.Host);
    if (n.Port < 1) n.Port = n.TLS ? kDefaultIRCTLSPort : kDefaultIRCPort;
    n.Nick = Trim(n.Nick);
    n.RegistrationEmail = Trim(n.RegistrationEmail);
    n.Username = Trim(n.Username);
    n.Realname = Trim(n.Realname);
    n.NickServ.Password = Trim(n.NickServ.Password);
    if (n.NickServ.Command.empty()) n.NickServ.Command = kDefaultNickServCommand;
    n.SASL.Username = Trim(n.SASL.Username);
    n.SASL.Password = Trim(n.SASL.Password);
  }
  return c;
}

Json IRCConfig::ToJSON() const {
  Json out = Json::object();
  out["default_nick"] = DefaultNick;
  Json networks = Json::array();
  for (const IRCNetwork& n : Networks) networks.push_back(NetworkToJSON(n));
  out["networks"] = std::move(networks);
  out["reverse_dcc_enabled"] = ReverseDCCEnabled;
  if (ReverseDCCPortMin != 0) out["reverse_dcc_port_min"] = ReverseDCCPortMin;
  if (ReverseDCCPortMax != 0) out["reverse_dcc_port_max"] = ReverseDCCPortMax;
  if (!PublicIPServices.empty()) out["public_ip_services"] = PublicIPServices;
  return out;
}

Error CheckReverseDCCPort(std::string_view name, long long port) {
  if (port >= kMinReverseDCCPort && port <= kMaxReverseDCCPort) return {};
  return Errorf("reverse_dcc_port_range_invalid: {}={} is outside {}-{}", name, port,
                kMinReverseDCCPort, kMaxReverseDCCPort);
}

Error CheckReverseDCCPortRange(long long min, long long max) {
  if (Error err = CheckReverseDCCPort("minimum", min)) return err;
  if (Error err = CheckReverseDCCPort("maximum", max)) return err;
  // Equal bounds pass and describe a single port.
  if (min > max) {
    return Errorf("reverse_dcc_port_range_invalid: minimum {} is above maximum {}", min, max);
  }
  return {};
}

Result<IRCConfig> IRCConfig::FromJSON(const Json& v) {
  IRCConfig c;
  JsonFields d(v, "irc", kConfigJson);
  d.String("default_nick", c.DefaultNick);
  if (const Json* networks = d.Value("networks")) {
    if (!networks->is_array()) {
      d.Fail(Error::New("json: cannot unmarshal into field irc.networks of type list"));
    } else {
      // Stops at the first network that fails; its index appears in the error text.
      for (size_t i = 0; i < networks->size() && !d.err(); ++i) {
        IRCNetwork n;
        d.Fail(NetworkFromJSON((*networks)[i], "irc.networks[" + std::to_string(i) + "]", n));
        c.Networks.push_back(std::move(n));
      }
    }
  }
  d.Bool("reverse_dcc_enabled", c.ReverseDCCEnabled);
  d.Int("reverse_dcc_port_min", c.ReverseDCCPortMin);
  d.Int("reverse_dcc_port_max", c.ReverseDCCPortMax);
  // A bad port must not make the whole file unreadable (it holds the credentials): it is
  // reported, and the default range is used instead.
  for (auto [name, port] : {std::pair{"irc.reverse_dcc_port_min", c.ReverseDCCPortMin},
                            std::pair{"irc.reverse_dcc_port_max", c.ReverseDCCPortMax}}) {
    if (port == 0) continue;
    if (Error err = CheckReverseDCCPort(name, port)) {
      Logf("client.json: {}; the default reverse DCC port range is used", err.message());
      // Both ends are reset even if one was fine: 80 and 40000 become 0 and 0, which WithDefaults
      // turns into 36080..36090. A reversed pair is not rejected here, since WithDefaults swaps
      // it.
      c.ReverseDCCPortMin = 0;
      c.ReverseDCCPortMax = 0;
      break;
    }
  }
  d.StringList("public_ip_services", c.PublicIPServices);
  if (d.err()) return d.err();
  return c;
}

}  // namespace pellomira::config
