#include "localization/localizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/log.h"
#include "base/timefmt.h"
#include "support/log_capture.h"

namespace pellomira::localization {
namespace {

using pellomira::testing::LogCapture;

TEST(LocalizerTest, NormalizeLanguage) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" DE_de ", "de"}, {"german", "de"}, {"Deutsch", "de"}, {"de-DE", "de"},
               {"deu", "en"},     {"en-gb", "en"},  {"", "en"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeLanguage(c.in), c.want) << c.in;
}

// The {{.Name}} placeholders of a text, sorted.
std::set<std::string> Placeholders(const std::string& text) {
  std::set<std::string> out;
  for (size_t pos = text.find("{{"); pos != std::string::npos; pos = text.find("{{", pos + 2)) {
    out.insert(text.substr(pos, text.find("}}", pos) - pos));
  }
  return out;
}

TEST(LocalizerTest, CatalogsHoldSameKeysAndPlaceholders) {
  const auto* de = Catalog("de");
  const auto* en = Catalog("en");
  ASSERT_TRUE(de && en);
  EXPECT_EQ(de->size(), 397u);
  EXPECT_EQ(en->size(), 397u);
  for (const auto& [key, text] : *en) {
    auto it = de->find(key);
    ASSERT_NE(it, de->end()) << key;
    EXPECT_FALSE(text.empty()) << key;
    EXPECT_FALSE(it->second.empty()) << key;
    EXPECT_EQ(Placeholders(text), Placeholders(it->second)) << key;
  }
}

TEST(LocalizerTest, TranslateWithPlaceholders) {
  Localizer en("en");
  EXPECT_EQ(en.T("cli.open"), "Open: {{.URL}}");
  EXPECT_EQ(en.T("cli.open", {{"URL", "http://127.0.0.1:8080"}}), "Open: http://127.0.0.1:8080");
  EXPECT_EQ(Localizer("de").T("cli.open", {{"URL", "x"}}), "Öffnen: x");
  LogCapture log;
  EXPECT_EQ(en.T("time.remaining_seconds", {{"Other", "1"}}), "{{.Count}} s remaining");
  EXPECT_NE(log.Text().find("translation render failed key=\"time.remaining_seconds\""),
            std::string::npos);
}

TEST(LocalizerTest, MissingKeyAndStatus) {
  LogCapture log;
  EXPECT_EQ(Localizer("de").T("no.such.key"), "Übersetzung nicht verfügbar");
  EXPECT_EQ(Localizer().T("no.such.key"), "Translation unavailable");
  EXPECT_NE(log.Text().find("missing translation key=\"no.such.key\" language=de"),
            std::string::npos);
  Localizer de("de");
  EXPECT_EQ(de.Status("download_paused"), "pausiert");
  EXPECT_EQ(de.Status(" queued "), "queued");
  EXPECT_EQ(de.Status(""), "");
}

TEST(UserErrorTest, RulesInOrder) {
  Localizer en("en");
  struct Case {
    const char* message;
    std::string want;
  };
  const Case cases[] = {
      {"  ", ""},
      {"reverse_dcc_timeout waiting on port 36080",
       "The IRC bot could not reach this client on TCP port 36080. Forward the configured Reverse "
       "DCC port range through the router and firewall to this device."},
      {"reverse_dcc_timeout", en.T("error.reverse_dcc_port_forward_required")},
      {"client_id missing", en.T("error.client_not_paired")},
      {"pairing failed: pairing expired", en.T("error.pairing_expired")},
      {"irc_connection failed: i/o timeout", en.T("error.irc_connection_failed")},
      {"download failed: http_503", "The download server responded with HTTP status 503."},
      {"server returned HTTP 418", en.T("error.download_failed")},
      {"http_404", en.T("error.http_404")},
      {"Get \"http://10.0.0.1/f\": http_redirect_private_address_rejected: 10.0.0.1",
       "The download server redirected the download to an address in your own network or on this "
       "computer. The download was refused."},
      {"invalid irc.package", en.T("error.invalid_download_instruction")},
      {"invalid irc.channel", "The download job names an IRC channel that cannot be used."},
      {"invalid irc.bot", "The download job names an IRC bot that cannot be used."},
      {"bootstrap failed: SERVER_BASE_URL missing", en.T("error.server_url_missing")},
      {"dial tcp: lookup x: no such host", en.T("error.server_unreachable")},
      {"context deadline exceeded", en.T("error.connection_timeout")},
      {"xdcc_checksum_mismatch: algorithm=crc32 expected=a1b2c3d4 actual=00000000",
       en.T("error.xdcc_checksum_mismatch")},
      {"xdcc_checksum_mismatch: algorithm=md5 expected=0 actual=1 repeated=true",
       en.T("error.xdcc_checksum_mismatch_repeated")},
      {"xdcc_invalid_pack: message=\"** Invalid Pack Number, Try Again\"",
       en.T("error.xdcc_invalid_pack")},
      {"xdcc_offer_pending: retry_after=2m0s message=\"x\"", en.T("error.xdcc_offer_pending")},
      {"irc_nick_rejected: nick=\"pellomiraAgent1\" limit=9: Nickname too long, max. 9 characters",
       "The IRC server refused the nickname set for this network: it allows at most 9 characters. "
       "Choose a shorter nickname in the IRC settings."},
      {"irc_nick_rejected: nick=\"services1\": Erroneous Nickname",
       en.T("error.irc_nick_rejected")},
      {"disk full", "Technical error: disk full"},
  };
  for (const Case& c : cases) EXPECT_EQ(en.UserError(c.message), c.want) << c.message;
  EXPECT_EQ(Localizer("de").UserError("disk full"), "Technischer Fehler: disk full");
  EXPECT_EQ(Localizer("de").UserError("http_redirect_private_address_rejected: 127.0.0.1"),
            "Der Downloadserver hat den Download auf eine Adresse im eigenen Netzwerk oder auf "
            "diesem Computer umgeleitet. Der Download wurde abgelehnt.");
  EXPECT_EQ(Localizer("de").UserError("invalid irc.bot"),
            "Der Downloadauftrag nennt einen IRC-Bot, der nicht verwendet werden kann.");
}

TEST(UserErrorTest, InsufficientDiskSpaceInBothLanguages) {
  // The path may hold words of other errors and blanks; the sizes are written in binary units.
  const std::string message =
      "insufficient_disk_space: needed_bytes=1610612736 free_bytes=314572800 path=/media/my "
      "disk/http_404";
  EXPECT_EQ(Localizer("en").UserError(message),
            "Not enough free space in /media/my disk/http_404: 1.5 GiB needed, 300.0 MiB free.");
  EXPECT_EQ(Localizer("de").UserError(message),
            "Nicht genug freier Speicherplatz in /media/my disk/http_404: 1,5 GiB benötigt, "
            "300,0 MiB frei.");
  EXPECT_EQ(
      Localizer("en").UserError("insufficient_disk_space: needed_bytes=100 free_bytes=0 path=/d"),
      "Not enough free space in /d: 100 B needed, 0 B free.");
  EXPECT_EQ(Localizer("en").UserError("archive_insufficient_disk_space"),
            "Not enough free disk space.");
  EXPECT_EQ(Localizer("de").UserError("archive_insufficient_disk_space"),
            "Nicht genug freier Speicherplatz.");
}

TEST(TimeFormatTest, TimestampRemainingDuration) {
  Localizer en("en");
  EXPECT_EQ(en.FormatTimestamp(" not a time "), "not a time");
  EXPECT_EQ(en.FormatTimestamp(""), "");
  auto t = ParseRFC3339("2026-03-07T17:04:05Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(en.FormatTimestamp("2026-03-07T17:04:05Z"), FormatLocal(*t, "%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(Localizer("de").FormatTimestamp("2026-03-07T17:04:05Z"),
            FormatLocal(*t, "%d.%m.%Y %H:%M:%S"));

  auto now = std::chrono::system_clock::now();
  auto ahead = [&](std::chrono::milliseconds d) { return FormatRFC3339UTC(now + d); };
  EXPECT_EQ(en.FormatRemaining(ahead(std::chrono::milliseconds(59900))), "59 s remaining");
  EXPECT_EQ(en.FormatRemaining(ahead(std::chrono::seconds(3 * 3600 + 30))), "3 h remaining");
  EXPECT_EQ(en.FormatRemaining(ahead(std::chrono::seconds(3 * 3600 + 125))), "3 h 2 min remaining");
  EXPECT_EQ(en.FormatRemaining(ahead(std::chrono::seconds(-5))), "expired");
  EXPECT_EQ(en.FormatRemaining("garbage"), "");

  struct Case {
    long long s;
    const char* want;
  } cases[] = {{0, ""},        {45, "45 s"},  {90, "1 min 30 s"},
               {120, "2 min"}, {3600, "1 h"}, {3660, "1 h 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(en.FormatDurationSeconds(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace pellomira::localization
