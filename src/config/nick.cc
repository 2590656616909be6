/*
 * Normalises IRC hosts, channels and nicks and keeps a configuration's network list in step with
 * the jobs that use it. EnsureNetwork ties the parts together: it settles the default nick, looks
 * the network up by normalised host, applies defaults and adds the channel. SanitizeNick leaves
 * its own output unchanged on a second pass, so callers can sanitise again freely and compare the
 * result to detect a change. Changes are made in memory only, and the returned flags tell the
 * caller that something differs.
 */
#include "config/nick.h"

#include <algorithm>
#include <array>

#include "base/random.h"
#include "base/strings.h"

namespace pellomira::config {
namespace {

// GenerateDefaultNick draws an index below 16 for both lists, so their sizes and that bound must
// change together.
constexpr std::array<const char*, 16> kAdjectives = {
    "silent", "blue",  "lunar", "pixel",  "crystal", "rapid",  "mellow", "solar",
    "misty",  "brisk", "amber", "cobalt", "frozen",  "gentle", "shadow", "bright"};
constexpr std::array<const char*, 16> kNouns = {
    "Falcon", "Tiger", "Panda",   "Nova",   "River",  "Wolf", "Leaf",  "Stone",
    "Otter",  "Comet", "Sparrow", "Harbor", "Forest", "Echo", "Raven", "Meadow"};

bool AllowedNickChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_[]\\{}|").find(c) != std::string_view::npos;
}

bool HasChannel(const std::vector<std::string>& channels, std::string_view channel) {
  std::string want = Trim(channel);
  return std::any_of(channels.begin(), channels.end(),
                     [&](const std::string& c) { return EqualFold(Trim(c), want); });
}

int DefaultPort(bool tls) { return tls ? kDefaultIRCTLSPort : kDefaultIRCPort; }

bool SameIdentity(const IRCNetwork& a, const IRCNetwork& b) {
  // Channels are not compared, as EnsureNetwork reports a new one itself. A field missing from
  // this list can change without setting `changed`.
  return a.Name == b.Name && a.Host == b.Host && a.Port == b.Port && a.TLS == b.TLS &&
         a.Nick == b.Nick && a.Username == b.Username && a.Realname == b.Realname &&
         a.NickServ.Enabled == b.NickServ.Enabled && a.NickServ.Command == b.NickServ.Command &&
         a.NickServ.Password == b.NickServ.Password && a.SASL.Enabled == b.SASL.Enabled &&
         a.SASL.Username == b.SASL.Username && a.SASL.Password == b.SASL.Password;
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  std::string h = ToLower(Trim(host));
  if (StartsWith(h, "irc://")) h.erase(0, 6);
  if (StartsWith(h, "ircs://")) h.erase(0, 7);
  if (EndsWith(h, "/")) h.pop_back();
  return h;
}

std::string NormalizeChannel(std::string_view channel) {
  std::string c = Trim(channel);
  if (c.empty() || c[0] == '#' || c[0] == '&') return c;
  return "#" + c;
}

std::string SanitizeNick(std::string_view nick) {
  std::string out;
  for (char c : TrimView(nick)) {
    if (AllowedNickChar(c)) out += c;
  }
  if (out.empty()) return out;
  // The prefix goes in before the cut, so the limit holds: thirty digits become "u" plus the first
  // 29.
  if (out[0] >= '0' && out[0] <= '9') out.insert(0, "u");
  if (out.size() > kMaxNickLength) out.resize(kMaxNickLength);
  return out;
}

std::string GenerateDefaultNick() {
  // Gives 16 * 16 * 100 = 25600 combinations; the longest, such as "crystalSparrow42", has 16
  // bytes and is never cut.
  std::string nick = std::string(kAdjectives[static_cast<size_t>(PseudoRandomInt(16))]) +
                     kNouns[static_cast<size_t>(PseudoRandomInt(16))] +
                     std::to_string(PseudoRandomInt(100));
  return SanitizeNick(nick);
}

bool EnsureDefaultNick(Config* cfg) {
  if (!cfg) return false;
  std::string nick = SanitizeNick(cfg->IRC.DefaultNick);
  if (!nick.empty()) {
    if (nick == cfg->IRC.DefaultNick) return false;
    cfg->IRC.DefaultNick = nick;
    return true;
  }
  nick = SanitizeNick(Trim(cfg->ClientName));
  // Clients that kept the stock name would otherwise all ask for the same nick.
  if (nick.empty() || EqualFold(nick, kDefaultClientName)) nick = GenerateDefaultNick();
  cfg->IRC.DefaultNick = nick;
  return true;
}

IRCNetwork WithNetworkDefaults(IRCNetwork network, std::string_view default_nick) {
  network.Host = NormalizeHost(network.Host);
  if (network.Port <= 0) network.Port = DefaultPort(network.TLS);
  network.Nick = SanitizeNick(network.Nick);
  network.Username = Trim(network.Username);
  network.Realname = Trim(network.Realname);
  if (network.Username.empty()) {
    // Only the username borrows the default nick. network.Nick stays empty, which lets
    // EffectiveNick follow a later change of the default.
    network.Username = network.Nick.empty() ? std::string(default_nick) : network.Nick;
  }
  if (network.Realname.empty()) network.Realname = kDefaultRealname;
  for (std::string& c : network.Channels) c = NormalizeChannel(c);
  network.NickServ.Command = Trim(network.NickServ.Command);
  if (network.NickServ.Command.empty()) network.NickServ.Command = kDefaultNickServCommand;
  network.SASL.Username = Trim(network.SASL.Username);
  return network;
}

NetworkRef FindNetwork(Config* cfg, std::string_view host, int port) {
  if (!cfg) return {};
  std::string want = NormalizeHost(host);
  auto& networks = cfg->IRC.Networks;
  for (size_t i = 0; i < networks.size(); ++i) {
    if (NormalizeHost(networks[i].Host) == want && (port <= 0 || networks[i].Port == port)) {
      return {static_cast<int>(i), &networks[i]};
    }
  }
  return {};
}

EnsuredNetwork EnsureNetwork(Config* cfg, std::string_view host, int port, bool tls,
                             std::string_view channel) {
  if (!cfg) return {};
  // Comes first because WithNetworkDefaults may copy the default nick into the username.
  EnsureDefaultNick(cfg);
  std::string ch = NormalizeChannel(channel);
  NetworkRef found = FindNetwork(cfg, host, port);
  // `tls` plays no part for a network that was found; it only shapes a new one.
  if (found.network) {
    IRCNetwork before = *found.network;
    *found.network = WithNetworkDefaults(before, cfg->IRC.DefaultNick);
    bool changed = !SameIdentity(before, *found.network);
    if (!ch.empty() && !HasChannel(found.network->Channels, ch)) {
      found.network->Channels.push_back(ch);
      changed = true;
    }
    return {found.index, found.network, changed};
  }
  IRCNetwork n;
  n.Name = Trim(host);
  n.Host = NormalizeHost(host);
  n.Port = port;
  n.TLS = tls;
  if (!ch.empty()) n.Channels.push_back(ch);
  n.NickServ.Command = kDefaultNickServCommand;
  // A port of 0 or less becomes the default for the TLS setting here. The pointer returned is
  // taken after this push_back, which may move the whole list.
  cfg->IRC.Networks.push_back(WithNetworkDefaults(std::move(n), cfg->IRC.DefaultNick));
  int index = static_cast<int>(cfg->IRC.Networks.size()) - 1;
  return {index, &cfg->IRC.Networks.back(), true};
}

bool RememberJobChannels(IRCNetwork* network, const std::vector<std::string>& channels) {
  if (!network) return false;
  bool appended = false;
  for (const std::string& raw : channels) {
    std::string c = NormalizeChannel(raw);
    // The check runs against the growing list, so "#a" and "A" in one call append a single
    // channel.
    if (c.empty() || HasChannel(network->Channels, c)) continue;
    network->Channels.push_back(c);
    appended = true;
  }
  return appended;
}

std::string EffectiveNick(Config* cfg, const IRCNetwork* network) {
  if (cfg) EnsureDefaultNick(cfg);
  if (network) {
    std::string nick = SanitizeNick(network->Nick);
    if (!nick.empty()) return nick;
  }
  return cfg ? SanitizeNick(cfg->IRC.DefaultNick) : std::string();
}

std::string NickWithSuffix(std::string_view nick, std::string_view suffix, size_t max_len) {
  max_len = std::clamp<size_t>(max_len, 1, kMaxNickLength);
  std::string base = SanitizeNick(nick);
  // For "amberRaven7", suffix "_57" and limit 9, room is 6, giving "amberR_57". A suffix as long
  // as the limit leaves no room and the base vanishes.
  size_t room = suffix.size() < max_len ? max_len - suffix.size() : 0;
  if (base.size() > room) base.resize(room);
  std::string out = SanitizeNick(base + std::string(suffix));
  return out.size() > max_len ? out.substr(0, max_len) : out;
}

std::vector<std::string> NickCandidates(std::string_view nick, size_t max_len) {
  std::string base = SanitizeNick(nick);
  if (base.empty()) base = kFallbackNick;
  int64_t r1 = 10 + PseudoRandomInt(90);
  // Starts at 3 so that it cannot repeat the fixed "|2".
  int64_t r2 = 3 + PseudoRandomInt(9);
  std::vector<std::string> out;
  for (const std::string& suffix : {std::string(), std::string("_"), "_" + std::to_string(r1),
                                    std::string("|2"), "|" + std::to_string(r2)}) {
    std::string c = NickWithSuffix(base, suffix, max_len);
    // Short limits make candidates collide: with max_len 1, "guest" yields "g", "_", "_", "|",
    // "|", of which three remain.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(c);
  }
  return out;
}

std::string ShortGeneratedNick(size_t max_len) {
  size_t len = std::clamp<size_t>(max_len, 2, kClassicNickLength);
  // "guest" needs a limit of at least 6 to leave room for a digit; at 5 the result is "g" and four
  // digits.
  std::string nick = len > 5 ? kFallbackNick : "g";
  while (nick.size() < len) nick += static_cast<char>('0' + PseudoRandomInt(10));
  return SanitizeNick(nick);
}

}  // namespace pellomira::config
