// UserError and the time formats for the user interface.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

#include "base/clock.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "localization/localizer.h"

namespace pellomira::localization {
namespace {

// The static is compiled on first use and then shared, which C++ makes thread-safe. The digits are
// captured as text, at most five of them, so "port=50000" gives "50000".
const RE2& PortPattern() {
  static const RE2 re(R"((?i)(?:port[=: ]+|tcp-port\s+)(\d{1,5}))");
  return re;
}
// Takes a three-digit code from 100 to 599 right after "http_" or after "status" and a separator:
// "http_503" and "status: 503" both give "503", but "HTTP 503" gives no match.
const RE2& StatusPattern() {
  static const RE2 re(R"((?i)(?:http_|status[=: ]+)([1-5][0-9]{2}))");
  return re;
}

// The word boundaries make the number match whole or not at all: "limit=30" gives "30", while
// "limit=300" and "nick_limit=30" give nothing.
const RE2& NickLimitPattern() {
  static const RE2 re(R"(\blimit=(\d{1,2})\b)");
  return re;
}

// The three fields must appear in this order with single spaces between them. The path comes last
// and runs to the end of the text, so it may contain spaces.
const RE2& SpacePattern() {
  static const RE2 re(R"(needed_bytes=(\d+) free_bytes=(\d+) path=(.*)$)");
  return re;
}

// Bytes in binary units with one decimal ("1.5 GiB"; a decimal comma in German).
std::string formatBytes(const std::string& digits, const std::string& language) {
  double value = 0;
  // A digit string too large for a double makes std::stod throw; the raw digits are then shown
  // without a unit.
  try {
    value = std::stod(digits);
  } catch (...) {
    return digits;
  }
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  // Stops at the last unit, so larger values stay in PiB. For example, 1610612736 is divided three
  // times and becomes 1.5 with unit 3, "1.5 GiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  std::string text = unit == 0 ? fmt::format("{:.0f}", value) : fmt::format("{:.1f}", value);
  // Only the number is in the text at this point, so the one dot that can be replaced is the
  // decimal point.
  if (language == "de") std::replace(text.begin(), text.end(), '.', ',');
  return text + " " + kUnits[unit];
}

// Groups are alternatives, and the texts within one group must all occur, in any order. Write the
// texts in lower case, because they are compared with the lowered message.
struct Rule {
  std::vector<std::vector<const char*>> any_of;  // any group whose texts are all contained
  const char* key;
};

// First match wins; the order is part of the contract with the error texts.
const std::vector<Rule>& Rules() {
  // Specific texts must stay above the general ones they contain: "http_404" above "http_", the
  // checksum rule with "repeated=true" above the plain one, and "xdcc_offer_timeout" above the
  // bare "timeout" in the last rule.
  static const std::vector<Rule> rules = {
      {{{"client not paired"}, {"client_id", "missing"}}, "error.client_not_paired"},
      {{{"client revoked"}, {"client_revoke"}, {"client_revoked_or_missing"}},
       "error.client_revoked"},
      {{{"pairing expired"}}, "error.pairing_expired"},
      {{{"pairing rejected"}}, "error.pairing_rejected"},
      {{{"pairing approved but credentials missing"}}, "error.pairing_credentials_missing"},
      {{{"irc_registration_pending"}}, "error.irc_registration_pending"},
      {{{"reverse_dcc_port_range_invalid"}}, "error.reverse_dcc_port_range_invalid"},
      {{{"irc_registered_nick_required"}}, "error.irc_registered_nick_required"},
      {{{"sasl_auth_failed"}}, "error.sasl_auth_failed"},
      {{{"nickserv identify failed"}}, "error.nickserv_identify_failed"},
      {{{"nickserv register failed"}}, "error.nickserv_register_failed"},
      {{{"nickserv_handshake_timeout"}}, "error.nickserv_handshake_timeout"},
      {{{"irc_glined"}, {"irc_gline"}}, "error.irc_glined"},
      {{{"irc_required_channel_lost"}}, "error.irc_required_channel_lost"},
      {{{"irc_join_rejected"}, {"irc_error_during_channel_join"}, {"irc_join_send_failed"}},
       "error.irc_join_failed"},
      {{{"irc_nick_rejected"}}, "error.irc_nick_rejected"},
      {{{"irc_connection_closed"}, {"irc_connection", "failed"}}, "error.irc_connection_failed"},
      {{{"xdcc_transfer_incomplete"}}, "error.xdcc_transfer_incomplete"},
      {{{"xdcc_checksum_mismatch", "repeated=true"}}, "error.xdcc_checksum_mismatch_repeated"},
      {{{"xdcc_checksum_mismatch"}}, "error.xdcc_checksum_mismatch"},
      {{{"xdcc_invalid_pack"}}, "error.xdcc_invalid_pack"},
      {{{"xdcc_offer_pending"}}, "error.xdcc_offer_pending"},
      {{{"xdcc_offer_timeout"}}, "error.xdcc_offer_timeout"},
      {{{"filename_mismatch"}, {"filename mismatch"}}, "error.filename_mismatch"},
      {{{"xdcc_missing_fields"}, {"missing instruction."}, {"invalid irc.package"}},
       "error.invalid_download_instruction"},
      {{{"invalid irc.channel"}}, "error.invalid_irc_channel"},
      {{{"invalid irc.bot"}}, "error.invalid_irc_bot"},
      {{{"unsupported instruction.mode"}, {"unsupported_mode"}}, "error.unsupported_download_mode"},
      {{{"empty_url"}}, "error.download_url_missing"},
      {{{"empty_dest_path"}, {"missing output.filename_video"}}, "error.download_target_missing"},
      {{{"http_redirect_private_address_rejected"}},
       "error.http_redirect_private_address_rejected"},
      {{{"http_404"}}, "error.http_404"},
      {{{"http_"}, {"returned http"}}, "error.http_download_failed_status"},
      {{{"job_canceled"}}, "error.job_canceled"},
      {{{"attempt_not_found"}, {"attempt_not_open"}}, "error.attempt_unavailable"},
      {{{"client_paused"}}, "error.client_paused"},
      {{{"client_shutdown"}}, "error.client_shutdown"},
      {{{"server_base_url missing"}}, "error.server_url_missing"},
      {{{"config path missing"}}, "error.config_path_missing"},
      {{{"config missing"}, {"api client missing"}}, "error.config_missing"},
      {{{"permission denied"}, {"access is denied"}}, "error.permission_denied"},
      {{{"download path missing"}, {"download_dir missing"}}, "error.download_directory_missing"},
      {{{"no public ip detection services configured"}, {"returned non-public ipv4"}},
       "error.public_ip_detection_failed"},
      {{{"no such host"}, {"connection refused"}, {"network is unreachable"}},
       "error.server_unreachable"},
      {{{"context deadline exceeded"}, {"i/o timeout"}, {"timeout"}}, "error.connection_timeout"},
  };
  return rules;
}

// A group without texts would match every message, since `all` starts out true; a rule without
// groups matches none.
bool Matches(const std::string& lower, const Rule& rule) {
  for (const auto& group : rule.any_of) {
    bool all = true;
    for (const char* part : group) all = all && Contains(lower, part);
    if (all) return true;
  }
  return false;
}

}  // namespace

// Works in stages: errors with their own value extraction first, then the rule table, then a
// generic text carrying the message itself. Texts are searched in the lowered copy, but values are
// extracted from `msg`, so a path keeps its upper and lower case.
std::string Localizer::UserError(std::string_view message) const {
  std::string msg = Trim(message);
  if (msg.empty()) return {};
  std::string lower = ToLower(msg);
  // Must run before the rules, where "reverse_dcc_timeout" would match the bare "timeout" and be
  // reported as a connection timeout.
  if (Contains(lower, "reverse_dcc_port_forward_required") ||
      Contains(lower, "reverse_dcc_timeout")) {
    std::string port;
    if (RE2::PartialMatch(msg, PortPattern(), &port)) {
      return T("error.reverse_dcc_port_forward_required_port", {{"Port", port}});
    }
    return T("error.reverse_dcc_port_forward_required");
  }
  if (Contains(lower, "reverse_dcc_disabled")) return T("error.reverse_dcc_disabled");
  if (Contains(lower, "insufficient_disk_space")) {
    std::string needed;
    std::string free;
    std::string path;
    // With needed_bytes=1610612736 and free_bytes=1048576 the values become "1.5 GiB" and "1.0
    // MiB", or "1,5 GiB" and "1,0 MiB" in German.
    if (RE2::PartialMatch(msg, SpacePattern(), &needed, &free, &path)) {
      return T("error.insufficient_disk_space", {{"Path", path},
                                                 {"Needed", formatBytes(needed, Language())},
                                                 {"Free", formatBytes(free, Language())}});
    }
    // Reached when the message names the error but its size and path fields are missing or in
    // another form.
    return T("error.insufficient_disk_space_short");
  }
  for (const Rule& rule : Rules()) {
    if (!Matches(lower, rule)) continue;
    // The string_view compares the characters; comparing the two const char* directly would
    // compare addresses. Renaming this key in Rules() means renaming it here too, or the limit is
    // no longer filled in.
    if (std::string_view(rule.key) == "error.irc_nick_rejected") {
      std::string limit;
      if (RE2::PartialMatch(msg, NickLimitPattern(), &limit)) {
        return T("error.irc_nick_rejected_limit", {{"Limit", limit}});
      }
      return T(rule.key);
    }
    if (std::string_view(rule.key) == "error.http_download_failed_status") {
      std::string status;
      if (RE2::PartialMatch(msg, StatusPattern(), &status)) {
        return T(rule.key, {{"Status", status}});
      }
      // The rule also accepts messages without a readable code, such as "returned HTTP 503", and
      // these get a text that takes no status value.
      return T("error.download_failed");
    }
    return T(rule.key);
  }
  // No rule matched, so the trimmed message is passed on in its original case as the detail.
  return T("error.technical", {{"Detail", msg}});
}

std::string Localizer::FormatTimestamp(std::string_view text) const {
  std::string s = Trim(text);
  if (s.empty()) return {};
  auto t = ParseRFC3339(s);
  // Text that cannot be parsed is still shown to the user, unlike in FormatRemaining, which
  // returns an empty string for it.
  if (!t) return s;
  return FormatLocal(*t, Language() == "de" ? "%d.%m.%Y %H:%M:%S" : "%Y-%m-%d %H:%M:%S");
}

std::string Localizer::FormatRemaining(std::string_view text) const {
  std::string s = Trim(text);
  if (s.empty()) return {};
  auto t = ParseRFC3339(s);
  if (!t) return {};
  auto d = *t - SystemClock().Now();
  // The exact moment of expiry already counts as expired.
  if (d <= d.zero()) return T("time.expired");
  // The cast drops fractions, so 59.9 s counts as 59, and less than one second left gives a count
  // of 0.
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // These are total minutes, not minutes within the hour, hence the % 60 below: 5400 s gives 90
  // minutes and 1 hour, shown as 1 hour and 30 minutes.
  long long mins = secs / 60;
  long long hours = secs / 3600;
  if (secs < 60) return T("time.remaining_seconds", {{"Count", std::to_string(secs)}});
  if (secs < 3600) return T("time.remaining_minutes", {{"Count", std::to_string(mins)}});
  // Seconds are already dropped here, so 3659 s is 60 full minutes and takes the hours-only text.
  if (mins % 60 != 0) {
    return T("time.remaining_hours_minutes",
             {{"Hours", std::to_string(hours)}, {"Minutes", std::to_string(mins % 60)}});
  }
  return T("time.remaining_hours", {{"Hours", std::to_string(hours)}});
}

// Shows at most two units. Seconds appear only below one hour: 90 gives 1 minute and 30 seconds,
// while 3661 gives 1 hour and 1 minute.
std::string Localizer::FormatDurationSeconds(long long s) const {
  if (s <= 0) return {};
  long long mins = s / 60;
  long long hours = s / 3600;
  if (s < 60) return T("time.seconds_short", {{"Count", std::to_string(s)}});
  if (s < 3600) {
    if (s % 60 != 0) {
      return T("time.minutes_seconds_short",
               {{"Minutes", std::to_string(mins)}, {"Seconds", std::to_string(s % 60)}});
    }
    return T("time.minutes_short", {{"Count", std::to_string(mins)}});
  }
  // A remainder below one minute is dropped, so 3605 gives just 1 hour.
  if (mins % 60 != 0) {
    return T("time.hours_minutes_short",
             {{"Hours", std::to_string(hours)}, {"Minutes", std::to_string(mins % 60)}});
  }
  return T("time.hours_short", {{"Count", std::to_string(hours)}});
}

}  // namespace pellomira::localization
