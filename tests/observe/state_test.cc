#include "observe/state.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "observe/speed_window.h"
#include "support/fake_clock.h"

namespace pellomira::observe {
namespace {

TEST(StateTest, NewStateDefaults) {
  State s("http://srv", " ", "  name ", 0);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.ClientName, "name");
  EXPECT_FALSE(snap.Paired);
  for (int i = 0; i < 150; ++i) s.AppendLog("line " + std::to_string(i));
  EXPECT_EQ(s.Snapshot().Logs.size(), 100u);
  EXPECT_TRUE(State("u", "id", "", 5).Snapshot().Paired);
}

TEST(StateTest, RingKeepsNewest) {
  State s("", "", "", 200);
  for (int i = 1; i <= 201; ++i) s.AppendLog("l" + std::to_string(i));
  auto logs = s.Snapshot().Logs;
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front(), "l2");
  EXPECT_EQ(logs.back(), "l201");
}

TEST(StateTest, LogWriterSplitsAndFiltersNoise) {
  auto state = std::make_shared<State>("", "", "", 10);
  LogWriter quiet(state, false);
  EXPECT_EQ(quiet.Write("a\n\nb\n"), 5u);
  quiet.Write("2026/01/01 10:00:00 Joining channel: #x\n");
  quiet.Write("2026/01/01 10:00:00 complete retry 2\n");
  EXPECT_EQ(state->Snapshot().Logs, (std::vector<std::string>{"a", "b"}));
  LogWriter loud(state, true);
  loud.Write("JOINING CHANNEL: #y\n");
  EXPECT_EQ(state->Snapshot().Logs.back(), "JOINING CHANNEL: #y");
  EXPECT_EQ(LogWriter(nullptr, false).Write("x"), 1u);
}

TEST(StateTest, DownloadLifecycle) {
  State s("", "", "", 10);
  s.DownloadStarted("  ");
  EXPECT_FALSE(s.Snapshot().ActiveDownload);
  s.JobLeased("job1", "http");
  s.DownloadStarted("a.bin");
  s.DownloadProgress("a.bin", 10, 100, 5.5, std::chrono::milliseconds(2600));
  auto snap = s.Snapshot();
  ASSERT_TRUE(snap.ActiveDownload);
  EXPECT_EQ(snap.ActiveDownload->ETASeconds, 3);
  EXPECT_EQ(snap.CurrentJob, "job1 (http)");
  s.DownloadProgress("b.bin", 1, 2, 0, std::chrono::seconds(-1));
  snap = s.Snapshot();
  EXPECT_EQ(snap.ActiveDownload->Target, "b.bin");
  EXPECT_EQ(snap.ActiveDownload->ETASeconds, 0);
  EXPECT_EQ(snap.LastDownload, "a.bin");  // progress does not touch the last download
  s.SetRunning(false);
  snap = s.Snapshot();
  EXPECT_EQ(snap.CurrentJob, "");
  EXPECT_FALSE(snap.ActiveDownload);
  EXPECT_EQ(snap.LastDownloadStatus, "download_running");
  s.DownloadFinished("a.bin", " ");
  EXPECT_EQ(s.Snapshot().LastDownloadStatus, "download_completed");
}

TEST(StateTest, PairingTransitions) {
  State s("", "old", "", 10);
  s.SetRunning(true);
  auto expiry = std::chrono::system_clock::now();
  s.StartPairing(" ABCD ", " http://p ", expiry);
  auto snap = s.Snapshot();
  EXPECT_FALSE(snap.Paired);
  EXPECT_FALSE(snap.Running);
  EXPECT_EQ(snap.ClientID, "");
  EXPECT_EQ(snap.PairingCode, "ABCD");
  EXPECT_EQ(snap.PairingStatus, "pairing_waiting");
  EXPECT_FALSE(snap.PairingExpiry.empty());
  s.PairingPending("  ");
  EXPECT_EQ(s.Snapshot().PairingStatus, "pairing_waiting");
  s.PairingPending("pairing_expired_new_code");
  EXPECT_EQ(s.Snapshot().PairingStatus, "pairing_expired_new_code");
  s.PairingApproved(" id9 ");
  snap = s.Snapshot();
  EXPECT_TRUE(snap.Paired);
  EXPECT_EQ(snap.ClientID, "id9");
  EXPECT_EQ(snap.PairingCode, "");
  EXPECT_EQ(snap.PairingExpiry, "");
  EXPECT_EQ(snap.PairingURL, "http://p");
  s.PairingFailed(Error::New("pairing expired"));
  EXPECT_EQ(s.Snapshot().LastError, "pairing expired");
}

TEST(StateTest, SnapshotJson) {
  State s("http://srv", "", "", 10);
  Json j = s.Snapshot().ToJSON();
  EXPECT_EQ(j["last_poll"], "");
  EXPECT_TRUE(j["logs"].is_null());
  EXPECT_FALSE(j.contains("active_download"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "running");
  // The keys added beside the original ones follow them.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
            (std::vector<std::string>{"logs", "last_error_at", "last_error_file", "throughput"}));
  s.Poll(false, std::chrono::system_clock::now(), Error::New("down"));
  s.Poll(true, std::chrono::system_clock::now(), Error{});
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.LastError, "down");  // a good poll keeps the older error
  EXPECT_TRUE(snap.Connected);
  EXPECT_FALSE(snap.LastPoll.empty());
}

// The last error carries its time and download, and a later success of that download (or any
// success, for an error that named none) clears it; another download's success does not.
TEST(StateTest, LastErrorTimeFileAndClearing) {
  testing::FakeClock clock;
  State s("", "id", "", 10);
  s.SetClock(clock);
  s.DownloadStarted("a.bin");
  s.Error(Error::New("http_404"));
  s.DownloadFinished("a.bin", "download_failed");
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.LastError, "http_404");
  EXPECT_EQ(snap.LastErrorFile, "a.bin");
  EXPECT_EQ(snap.LastErrorAt, FormatRFC3339Local(clock.Now()));
  EXPECT_EQ(snap.LastDownloadStatus, "download_failed");

  s.DownloadStarted("b.bin");
  s.DownloadFinished("b.bin", "download_completed");
  EXPECT_EQ(s.Snapshot().LastError, "http_404") << "another download's success keeps it";
  s.DownloadStarted("a.bin");
  s.DownloadFinished("a.bin", "download_completed");
  snap = s.Snapshot();
  EXPECT_EQ(snap.LastError, "");
  EXPECT_EQ(snap.LastErrorAt, "");
  EXPECT_EQ(snap.LastErrorFile, "");

  s.Poll(false, clock.Now(), Error::New("connection refused"));
  EXPECT_EQ(s.Snapshot().LastErrorFile, "");
  s.DownloadStarted("c.bin");
  s.DownloadFinished("c.bin", "download_paused");
  EXPECT_EQ(s.Snapshot().LastError, "connection refused") << "a pause is no success";
  s.DownloadFinished("c.bin", "");
  EXPECT_EQ(s.Snapshot().LastError, "");
}

// Throughput samples: one per step (the newest value of a step wins), aged at snapshot time, the
// oldest dropped beyond the kept span.
TEST(StateTest, ThroughputSamples) {
  testing::FakeClock clock;
  State s("", "", "", 10);
  s.SetClock(clock);
  s.DownloadProgress("a", 1, 10, 100, {});
  clock.Advance(std::chrono::milliseconds(500));
  s.DownloadProgress("a", 2, 10, 150, {});
  clock.Advance(std::chrono::seconds(2));
  s.DownloadProgress("a", 3, 10, -5, {});
  clock.Advance(std::chrono::seconds(1));
  auto points = s.Snapshot().Throughput;
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].AgeSeconds, 3);
  EXPECT_EQ(points[0].Bps, 150);
  EXPECT_EQ(points[1].AgeSeconds, 1);
  EXPECT_EQ(points[1].Bps, 0) << "no negative speed";
  EXPECT_EQ(s.Snapshot().ToJSON()["throughput"], Json::parse("[[3,150.0],[1,0.0]]"));

  for (size_t i = 0; i < State::kThroughputSamples + 10; ++i) {
    clock.Advance(State::kThroughputStep);
    s.DownloadProgress("a", 4, 10, static_cast<double>(i), {});
  }
  points = s.Snapshot().Throughput;
  ASSERT_EQ(points.size(), State::kThroughputSamples);
  EXPECT_EQ(points.back().AgeSeconds, 0);
  EXPECT_EQ(points.back().Bps, State::kThroughputSamples + 9);
  clock.Advance(std::chrono::hours(1));
  EXPECT_TRUE(s.Snapshot().Throughput.empty()) << "old samples are not shown";
}

// The moving window: bytes received in this attempt over about 10 s. Kept bytes are never
// counted (the first sample is the baseline), a falling count starts over, and there is no
// speed until the samples span a second.
TEST(SpeedWindowTest, Cases) {
  using namespace std::chrono_literals;
  using tp = SpeedWindow::time_point;
  struct Step {
    int64_t at_ms;
    int64_t received;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"one sample", {{0, 5000}}, std::nullopt},
      {"under a second", {{0, 0}, {250, 1000}, {750, 2000}}, std::nullopt},
      {"steady", {{0, 0}, {1000, 1000}, {2000, 2000}}, 1000},
      // A resume: the first sample already holds much; only the growth after it counts.
      {"first sample is the baseline", {{0, 900'000'000}, {2000, 900'002'000}}, 1000},
      {"new attempt starts over", {{0, 0}, {1000, 50'000}, {2000, 100}, {4000, 2100}}, 1000},
      // Only the last 10 s count: a fast start fades out of the window.
      {"window", {{0, 0}, {1000, 1'000'000}, {11000, 1'010'000}, {21000, 1'020'000}}, 1000},
      {"stalled", {{0, 0}, {1000, 0}, {2000, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeedWindow w;
    for (const Step& s : c.steps) w.Add(tp{} + std::chrono::milliseconds(s.at_ms), s.received);
    auto got = w.Speed();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want);
    }
  }
}

TEST(SpeedWindowTest, SecondsLeft) {
  EXPECT_EQ(SecondsLeft(1000, std::nullopt), std::nullopt);
  EXPECT_EQ(SecondsLeft(1000, 0.0), std::nullopt);
  EXPECT_EQ(SecondsLeft(0, 100.0), std::nullopt);
  EXPECT_EQ(SecondsLeft(1000, 100.0), 10);
  EXPECT_EQ(SecondsLeft(1001, 100.0), 11);
  // 110 MiB at 0.6 MiB/s: about three minutes, not one second.
  EXPECT_EQ(SecondsLeft(110 << 20, 0.6 * (1 << 20)), 184);
}

}  // namespace
}  // namespace pellomira::observe
