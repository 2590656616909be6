// IRC network and nick rules: host and channel normalisation, allowed nicks, generated default
// nicks, alternatives for a taken nick, and finding or adding the network of a job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/irc_config.h"

namespace pellomira::config {

inline constexpr size_t kMaxNickLength = 30;
inline constexpr const char* kFallbackNick = "guest";
inline constexpr const char* kDefaultRealname = "pellomira client";

// Lower-cased and trimmed, without a leading "irc://" or "ircs://" and one trailing "/".
std::string NormalizeHost(std::string_view host);

// Trimmed; empty stays empty; "#" is put in front unless it starts with "#" or "&".
std::string NormalizeChannel(std::string_view channel);

// Only ASCII letters, digits and - _ [ ] \ { } | are kept; "u" is put in front of a leading
// digit; cut to 30 bytes. Empty when nothing allowed is left.
std::string SanitizeNick(std::string_view nick);

// An adjective, a noun and a number 0..99 ("amberRaven7"), from a pseudo-random source.
std::string GenerateDefaultNick();

// Makes cfg->IRC.DefaultNick a valid nick: the sanitised stored nick, else the sanitised client
// name, else (also for the client name "pellomira") a generated one. Returns whether it
// changed. Null: false.
bool EnsureDefaultNick(Config* cfg);

// The network with host normalised, port defaulted, nick sanitised, username defaulted to the
// nick (or `default_nick`), realname to "pellomira client", channels normalised and the
// NickServ command trimmed (empty: "IDENTIFY"). Name, passwords and flags stay as they are.
IRCNetwork WithNetworkDefaults(IRCNetwork network, std::string_view default_nick);

// A network of the configuration. `network` points into cfg->IRC.Networks and is valid until
// that list changes.
struct NetworkRef {
  int index = -1;
  IRCNetwork* network = nullptr;
};

// The first network whose normalised host equals NormalizeHost(host) and whose port equals
// `port` (any port when `port` <= 0); index -1 when none, or without a configuration.
NetworkRef FindNetwork(Config* cfg, std::string_view host, int port);

struct EnsuredNetwork {
  int index = -1;
  IRCNetwork* network = nullptr;  // valid until cfg->IRC.Networks changes
  bool changed = false;
};

// Finds the network of a job, or appends a new one, applies the network defaults and adds the
// normalised channel when it is new (compared trimmed, ignoring case). `changed` reports any
// difference in the identity or authentication fields or a new channel; ensuring the default
// nick alone is not reported. Without a configuration: index -1.
EnsuredNetwork EnsureNetwork(Config* cfg, std::string_view host, int port, bool tls,
                             std::string_view channel);

// Appends each normalised, not yet known channel (trimmed, ignoring case). Returns whether any
// was appended; false without a network.
bool RememberJobChannels(IRCNetwork* network, const std::vector<std::string>& channels);

// The sanitised nick of `network` when it has one, else the configuration's sanitised default
// nick (ensured first), else the empty text. Either argument may be null.
std::string EffectiveNick(Config* cfg, const IRCNetwork* network);

// Nicks to try in order: base, base_, base_NN (10..99), base|2, base|N (3..11), the base cut so
// that each suffix fits into `max_len` bytes (30, or a server's lower limit), without empties and
// repeats. The base is the sanitised nick or "guest".
std::vector<std::string> NickCandidates(std::string_view nick, size_t max_len = kMaxNickLength);

// The classic nick limit of RFC 1459 / 2812, which servers such as ngIRCd keep by default.
inline constexpr size_t kClassicNickLength = 9;

// A short nick for a server that refused the others: "guest" and random digits, at most
// min(max_len, 9) bytes.
std::string ShortGeneratedNick(size_t max_len);

// The sanitised `nick` cut short enough that `suffix` (nick characters) fits into `max_len` bytes
// (at most 30), then the suffix: a long taken nick still yields a new one.
std::string NickWithSuffix(std::string_view nick, std::string_view suffix,
                           size_t max_len = kMaxNickLength);

}  // namespace pellomira::config
