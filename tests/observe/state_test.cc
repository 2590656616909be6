#include "observe/state.h"

#include <gtest/gtest.h>

#include "base/json.h"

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
  EXPECT_EQ(keys.back(), "logs");
  s.Poll(false, std::chrono::system_clock::now(), Error::New("down"));
  s.Poll(true, std::chrono::system_clock::now(), Error{});
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.LastError, "down");  // a good poll keeps the older error
  EXPECT_TRUE(snap.Connected);
  EXPECT_FALSE(snap.LastPoll.empty());
}

}  // namespace
}  // namespace pellomira::observe
