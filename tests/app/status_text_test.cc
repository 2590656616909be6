// The one-line texts of the running client: systemd's STATUS= and the console status line.
#include <gtest/gtest.h>

#include "app/console_status.h"
#include "app/systemd_notify.h"

namespace pellomira::app {
namespace {

// Builds the connected snapshot that the cases below share. A `total` of 0 stands for an unknown
// size, for which the expected texts carry no percentage.
observe::Snapshot Downloading(std::string target, int64_t done, int64_t total, double speed,
                              int64_t eta) {
  observe::Snapshot s;
  s.Connected = true;
  s.ServerURL = "http://127.0.0.1:8787";
  s.ActiveDownload = observe::DownloadSnapshot{std::move(target), done, total, speed, eta};
  return s;
}

// Counts code points instead of bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
// skipped, so "ä" (two bytes) and "…" (three bytes) each count as one column.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The cases also fix the precedence. A download wins over the connected state, and pairing wins
// over "not connected", since the pairing snapshot leaves Connected false. The percentage is cut,
// not rounded: 999 of 1000 is 99.9 and shows as 99, so 100 can't appear before the end.
TEST(ServiceStatusLineTest, OneLinePerState) {
  observe::Snapshot idle;
  idle.ServerURL = "http://srv";
  observe::Snapshot connected = idle;
  connected.Connected = true;
  observe::Snapshot pairing = idle;
  pairing.PairingActive = true;
  pairing.PairingCode = "K7QM-4TZD";
  struct Case {
    observe::Snapshot s;
    std::string want;
  } cases[] = {
      {Downloading("/dl/foo.iso", 42, 100, 1, 1), "downloading foo.iso 42 %"},
      {Downloading("/dl/foo.iso", 999, 1000, 1, 1), "downloading foo.iso 99 %"},
      {Downloading("/dl/foo.iso", 5, 0, 0, 0), "downloading foo.iso"},
      {pairing, "pairing: enter code K7QM-4TZD"},
      {connected, "idle, connected to http://srv"},
      {idle, "not connected to http://srv"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceStatusLine(c.s), c.want);
}

TEST(ConsoleStatusTextTest, FitsTheWidthAndShortensTheNameFirst) {
  localization::Localizer en("en");
  const auto full =
      Downloading("/dl/movie.mkv", 3 * 1024 * 1024, 10 * 1024 * 1024, 1.5 * 1024 * 1024, 5);
  EXPECT_EQ(ConsoleStatusText(full, 100, en),
            "movie.mkv  30 %  3.0 MiB / 10.0 MiB  1.5 MiB/s  5 s left");
  EXPECT_EQ(ConsoleStatusText(Downloading("/dl/x.bin", 512, 0, 0, 0), 80, en), "x.bin  512 B");
  EXPECT_EQ(ConsoleStatusText(observe::Snapshot{}, 80, en), "");
  EXPECT_EQ(ConsoleStatusText(full, 80, localization::Localizer("de")),
            "movie.mkv  30 %  3.0 MiB / 10.0 MiB  1.5 MiB/s  noch 5 s");

  // The two-byte "ä" makes byte length and column count differ, which is why the limit is checked
  // with Columns and not with size().
  const auto long_name = Downloading("/dl/" + std::string(80, 'a') + "ä.mkv", 1, 2, 0, 0);
  // The text may fill at most width - 1 columns. At width 30 that leaves 29: the figures with
  // their leading gap take 17, so the name gets 12, which is eleven letters plus the ellipsis.
  // Width 2 leaves one column and must still show something, while width 1 leaves none and yields
  // the empty text.
  for (size_t width : {120u, 60u, 30u, 12u, 2u}) {
    std::string text = ConsoleStatusText(long_name, width, en);
    EXPECT_LE(Columns(text), width - 1) << width << ": " << text;
    EXPECT_FALSE(text.empty()) << width;
  }
  // The figures stay whole while the name gives way.
  EXPECT_EQ(ConsoleStatusText(long_name, 30, en), std::string(11, 'a') + "…  50 %  1 B / 2 B");
  EXPECT_EQ(ConsoleStatusText(long_name, 1, en), "");
}

// The total is 1024 in each case, so only `done` decides between stage and figures. Position 0
// means no known place in the queue and drops the position from the text.
TEST(ConsoleStatusTextTest, XDCCStageUntilTheBytesFlow) {
  localization::Localizer en("en");
  localization::Localizer de("de");
  struct Case {
    std::string stage;
    int position;
    int64_t done;
    std::string want_en;
    std::string want_de;
  } cases[] = {
      {"connecting", 0, 0, "pack.bin  connecting to the IRC server",
       "pack.bin  verbinde mit dem IRC-Server"},
      {"waiting_for_offer", 0, 0, "pack.bin  waiting for the bot's offer",
       "pack.bin  warte auf das Angebot des Bots"},
      {"queued", 0, 0, "pack.bin  queued by the bot", "pack.bin  in der Warteschlange des Bots"},
      {"queued", 3, 0, "pack.bin  queued by the bot at position 3",
       "pack.bin  in der Warteschlange des Bots auf Platz 3"},
      // Once bytes arrive, the figures win over a stage not yet cleared.
      {"waiting_for_offer", 0, 512, "pack.bin  50 %  512 B / 1.0 KiB",
       "pack.bin  50 %  512 B / 1.0 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + " " + std::to_string(c.position));
    auto s = Downloading("/dl/pack.bin", c.done, 1024, 0, 0);
    s.ActiveDownload->Stage = c.stage;
    s.ActiveDownload->QueuePosition = c.position;
    EXPECT_EQ(ConsoleStatusText(s, 100, en), c.want_en);
    EXPECT_EQ(ConsoleStatusText(s, 100, de), c.want_de);
  }
}

}  // namespace
}  // namespace pellomira::app
