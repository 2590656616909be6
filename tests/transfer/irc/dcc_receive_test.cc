// DCC receive and resume against a scripted DCC sender on 127.0.0.1 and a scripted bot on the
// other end of a socket pair.
#include "transfer/irc/dcc_receive.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/irc/dcc_resume.h"
#include "transfer/irc/errors.h"
#include "transfer/irc/scripted_peers.h"

namespace pellomira::transfer {
namespace {

using testing::Exists;
using testing::ReadFileOrEmpty;
using testing::TempDir;

constexpr int64_t kMiB = 1 << 20;

// The i / 4096 term shifts each 4 KiB block by one: byte 0 is 0, while byte 4096 is (28672 + 1) &
// 0xff = 1. Blocks within one MiB therefore differ, and swapped or repeated blocks show up in the
// content and hash comparisons.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

std::string acceptFor(const std::string& name, int port, int64_t position) {
  return fmt::format(
      ":bot!b@h PRIVMSG me :\x01"
      "DCC ACCEPT \"{}\" {} {}\x01",
      name, port, position);
}

// Lists what was set aside in the directory. Sorting puts a quarantined partial before its side
// file, whose name ends in .meta.json, so tests can take index 0 as the data and index 1 as the
// record.
std::vector<std::string> quarantinedFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    if (Contains(e->d_name, ".unverified-")) out.push_back(JoinPath(dir, e->d_name));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Holds the options that identify the download and the path it goes to. Table tests point dest_ at
// a new directory for each case; leavePartial and download both read it at the time of the call,
// so it must be set before either.
class DCCReceiveTest : public ::testing::Test {
 protected:
  DCCReceiveTest() {
    options_.Host = "irc.example";
    options_.Port = 6667;
    options_.Channel = "#chan";
    options_.Bot = "bot";
    options_.Package = 5;
    options_.DownloadMethod = "xdcc_numeric";
    options_.Filename = "file.bin";
    // Short, because the test with a silent bot has to wait this out before the download starts
    // over.
    options_.ResumeTimeout = std::chrono::milliseconds(300);
    dest_ = dir_.Join("file.bin");
  }
  // The address is loopback, which ValidateDCCDestination would refuse. The receive functions
  // tested here take the offer as it is, so that check belongs before them.
  DCCOffer offer(int port, int64_t size) const {
    return DCCOffer{.Filename = "file.bin", .IP = {127, 0, 0, 1}, .Port = port, .Size = size};
  }
  std::shared_ptr<Progress> progress(int64_t expected) const {
    auto p = std::make_shared<Progress>();
    p->Expected.store(expected);
    return p;
  }
  // A partial file `data` whose side file proves its first `checkpoint` bytes.
  void leavePartial(const std::string& data, int64_t checkpoint, int64_t size,
                    const XDCCOptions& options) {
    // The write functions return an Error that converts to true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(WriteFileAtomic(PartPath(dest_), data));
    // Port 1 is a placeholder. Later offers use the sender's real port and still resume from this
    // record, so the port must not be part of what identifies the source.
    PartMeta meta = FreshDCCMeta(options, offer(1, size));
    // The checkpoint may be shorter than the data. Bytes beyond it stand for what a killed attempt
    // wrote but never proved, and with checkpoint 0 no hash is recorded at all.
    meta.checkpoint_bytes = checkpoint;
    if (checkpoint > 0) meta.checkpoint_sha256 = Sha256Hex(data.substr(0, checkpoint));
    ASSERT_FALSE(WritePartMeta(PartMetaPath(dest_), meta));
  }
  // Runs the whole path: prepare the partial, ask the bot to resume if there is something to
  // resume, connect and receive. The session only points to options_ and the bot's connection, so
  // both must outlive the call.
  pellomira::Result<DownloadResult> download(ScriptedBot& bot, const DCCOffer& o) {
    XDCCSession session{.ctx = Context::Background(),
                        .conn = &bot.conn(),
                        .nick = "me",
                        .options = &options_,
                        .destination = dest_,
                        .progress = progress(o.Size),
                        .bot_md5_wait = std::chrono::milliseconds(100)};
    return DCCDownload(session, o);
  }

  TempDir dir_;
  XDCCOptions options_;
  std::string dest_;
};

TEST_F(DCCReceiveTest, FullReceiveAcknowledgesEveryReadAndPublishes) {
  std::string payload = pattern(9 * kMiB + 123);
  DCCSender sender(payload);
  auto conn =
      IRCConn::Dial(Context::Background(), "127.0.0.1", sender.port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  auto p = progress(static_cast<int64_t>(payload.size()));
  // The two zeros are the rate limit, where 0 does not throttle, and the offset in the file at
  // which the stream starts.
  auto result = ReceiveDCCStream(Context::Background(), **conn, dest_, p, 0, 0,
                                 FreshDCCMeta(options_, offer(sender.port(), payload.size())));
  ASSERT_TRUE(result.ok()) << result.error().message();
  conn->reset();
  EXPECT_EQ(result->Bytes, static_cast<int64_t>(payload.size()));
  EXPECT_EQ(result->SHA256, Sha256Hex(payload));
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == payload);
  EXPECT_FALSE(Exists(PartPath(dest_)));
  EXPECT_FALSE(Exists(PartMetaPath(dest_)));
  EXPECT_EQ(p->Downloaded.load(), static_cast<int64_t>(payload.size()));
  // Acknowledgements are running totals, not sizes of single reads. They must rise strictly, by at
  // most 32768 bytes at a time, and end at the full size.
  std::vector<uint32_t> acks = sender.Acks();
  ASSERT_FALSE(acks.empty());
  for (size_t i = 1; i < acks.size(); ++i) {
    EXPECT_GT(acks[i], acks[i - 1]);
    EXPECT_LE(acks[i] - acks[i - 1], 32768u);
  }
  EXPECT_EQ(acks.back(), payload.size());
}

// How a stream that ends wrongly is reported, and what the side file then proves.
TEST_F(DCCReceiveTest, WrongStreamLengths) {
  struct Case {
    const char* name;
    size_t sent;
    int64_t announced;
    Error want;
    int64_t checkpoint;  // recorded in the side file; -1: no partial left
  };
  // A stream that is too short keeps all it received as proven, so 99 of 100 bytes can be resumed.
  // A stream with an extra byte, or with none, proves nothing: its checkpoint is 0 and the next
  // attempt starts from the beginning. The last row fails although 0 bytes were announced and 0
  // arrived.
  const Case cases[] = {
      {"early close", 99, 100, kErrXDCCTransferIncomplete, 99},
      {"early close after a 4 MiB checkpoint", 5 * kMiB, 6 * kMiB, kErrXDCCTransferIncomplete,
       5 * kMiB},
      {"one byte too many", 101, 100, kErrDCCReceivedMoreThanAnnounced, 0},
      {"nothing sent", 0, 0, kErrDCCEmptyTransfer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string dest = dir.Join("file.bin");
    std::string payload = pattern(c.sent);
    DCCSender sender(payload);
    auto conn =
        IRCConn::Dial(Context::Background(), "127.0.0.1", sender.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    auto result = ReceiveDCCStream(Context::Background(), **conn, dest, progress(c.announced), 0, 0,
                                   FreshDCCMeta(options_, offer(sender.port(), c.announced)));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), c.want)) << result.error().message();
    EXPECT_FALSE(Exists(dest));
    // The side file must survive every one of these failures, since the next attempt decides from
    // it what can be kept.
    auto meta = ReadPartMeta(PartMetaPath(dest));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->checkpoint_bytes, std::min<int64_t>(c.checkpoint, c.sent));
    std::string part = ReadFileOrEmpty(PartPath(dest));
    // The partial may hold more than is proven but never less, otherwise the recorded hash would
    // cover bytes that do not exist.
    EXPECT_GE(static_cast<int64_t>(part.size()), meta->checkpoint_bytes);
    if (meta->checkpoint_bytes > 0) {
      EXPECT_EQ(meta->checkpoint_sha256, Sha256Hex(part.substr(0, meta->checkpoint_bytes)));
    }
  }
  // Repeats the early close to check the message and the typed error, from which callers read the
  // two counts without parsing text.
  TempDir dir;
  std::string payload = pattern(99);
  DCCSender sender(payload);
  auto conn =
      IRCConn::Dial(Context::Background(), "127.0.0.1", sender.port(), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  auto result = ReceiveDCCStream(Context::Background(), **conn, dir.Join("f"), progress(100), 0, 0,
                                 FreshDCCMeta(options_, offer(sender.port(), 100)));
  EXPECT_EQ(result.error().message(), "xdcc_transfer_incomplete: received=99 expected=100");
  const auto* typed = As<XDCCTransferIncompleteError>(result.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Received, 99);
  EXPECT_EQ(typed->Expected, 100);
}

// A bot that stops sending mid-stream ends the job after the idle limit with its checkpoint, so
// the next attempt resumes; one that sent every announced byte but never closes is done once
// the last acknowledgement went out and the short grace passed.
TEST_F(DCCReceiveTest, StalledOrNeverClosingSender) {
  struct Case {
    const char* name;
    size_t stall_at;  // the sender holds the connection open from here on
    Error want;       // empty: success
  };
  const Case cases[] = {
      {"stalls mid-stream", 5 * kMiB + 7, kErrXDCCTransferIncomplete},
      {"never closes", 6 * kMiB, Error()},
  };
  std::string payload = pattern(6 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string dest = dir.Join("file.bin");
    std::promise<void> released;
    // The sender's callback waits on this future with the connection still open. A shared future
    // can be copied into the callback, which a plain one cannot.
    std::shared_future<void> release = released.get_future().share();
    DCCSender sender(payload, DCCSender::Pause{.at = c.stall_at, .on_pause = [release] {
                                                 release.wait();
                                                 return false;
                                               }});
    auto conn =
        IRCConn::Dial(Context::Background(), "127.0.0.1", sender.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    auto p = progress(static_cast<int64_t>(payload.size()));
    testing::LogCapture log;
    // Nothing releases the sender before this call returns, so it can end only through its own 400
    // ms idle limit or, once all bytes are in, through the short grace.
    auto result = ReceiveDCCStream(Context::Background(), **conn, dest, p, 0, 0,
                                   FreshDCCMeta(options_, offer(sender.port(), payload.size())),
                                   {.idle_limit = std::chrono::milliseconds(400)});
    conn->reset();
    // Must come after the receive, or the sender could close the connection and the test would no
    // longer show a stall. It is also what lets the blocked callback return.
    released.set_value();
    std::vector<uint32_t> acks = sender.Acks();
    // A default Error converts to false and marks the row that must succeed.
    if (!c.want) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result->SHA256, Sha256Hex(payload));
      EXPECT_TRUE(ReadFileOrEmpty(dest) == payload);
      ASSERT_FALSE(acks.empty());
      EXPECT_EQ(acks.back(), payload.size());
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), c.want)) << result.error().message();
    EXPECT_EQ(result.error().message(),
              fmt::format("xdcc_transfer_incomplete: received={} expected={}", c.stall_at,
                          payload.size()));
    EXPECT_EQ(log.Count(fmt::format("DCC stream idle for 400ms: received={} expected={}",
                                    c.stall_at, payload.size())),
              1);
    auto meta = ReadPartMeta(PartMetaPath(dest));
    ASSERT_TRUE(meta.ok());
    // The stall point, 5 MiB + 7, lies on no round boundary, so a last checkpoint must be written
    // when the stream ends; one left over from a regular interval would lose the tail.
    EXPECT_EQ(meta->checkpoint_bytes, static_cast<int64_t>(c.stall_at));
    EXPECT_EQ(meta->checkpoint_sha256, Sha256Hex(payload.substr(0, c.stall_at)));
  }
}

// Checkpoints are hashed and flushed beside the receive: every checkpoint the side file shows,
// while the stream runs and after it stopped, must describe bytes that are in the partial file.
TEST_F(DCCReceiveTest, StopMidStreamLeavesOnlyProvenCheckpoints) {
  struct Case {
    const char* name;
    size_t sent;
    int64_t bytes_per_second;
    int64_t cancel_at;  // 0: the sender closes early
    Error want;
  };
  // The first row sends 9 MiB + 5 of the 12 MiB announced. In the second, 12 MiB at 4 MiB a second
  // would need about three seconds, so a cancel at 5 MiB lands well before the end.
  const Case cases[] = {
      {"sender closes early", 9 * kMiB + 5, 0, 0, kErrXDCCTransferIncomplete},
      {"cancelled", 12 * kMiB, 4 * kMiB, 5 * kMiB, kErrCanceled},
  };
  // The sender writes into the connection the cancelled receive closes.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // The default action of SIGPIPE would end the whole test process. The setting applies to the
  // process and not to this test alone, so the old one is kept and put back at the end.
  sigaction(SIGPIPE, &ignore, &old);
  std::string payload = pattern(12 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string dest = dir.Join("file.bin");
    DCCSender sender(payload.substr(0, c.sent));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto conn = IRCConn::Dial(ctx, "127.0.0.1", sender.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    // Cancelling a context does not wake a blocked read by itself; closing the connection does.
    auto stop_watch = CloseConnOnContext(ctx, conn->get());
    auto p = progress(static_cast<int64_t>(payload.size()));
    struct Seen {
      int64_t bytes;
      std::string sha256;
      int64_t on_disk;
    };
    std::vector<Seen> seen;
    std::atomic<bool> done{false};
    // Polls the side file while the receive rewrites it and notes each new checkpoint once. The
    // vector has no lock: only this thread touches it until join, and the checks read it
    // afterwards.
    std::thread observer([&] {
      while (!done) {
        auto meta = ReadPartMeta(PartMetaPath(dest));
        if (!meta.ok() || meta->checkpoint_bytes == 0) continue;
        if (!seen.empty() && seen.back().bytes == meta->checkpoint_bytes) continue;
        // Taken after the side file was read, so the partial can only have grown since and a size
        // below the checkpoint is a real error. The zeroed struct makes a failed stat count as
        // size 0, which fails the check too.
        struct stat st {};
        ::stat(PartPath(dest).c_str(), &st);
        seen.push_back({meta->checkpoint_bytes, meta->checkpoint_sha256, st.st_size});
      }
    });
    // The copy in the capture is needed because cancel is a structured binding, which a C++17
    // lambda cannot capture directly.
    std::thread canceller([&, cancel = cancel] {
      if (c.cancel_at == 0) return;
      testing::WaitUntil([&] { return p->Downloaded.load() >= c.cancel_at; });
      cancel();
    });
    auto result = ReceiveDCCStream(ctx, **conn, dest, p, c.bytes_per_second, 0,
                                   FreshDCCMeta(options_, offer(sender.port(), payload.size())));
    stop_watch();
    // Set only once the receive has returned, so the observer watches the whole run; both threads
    // are joined before anything they used is checked.
    done = true;
    observer.join();
    canceller.join();
    cancel();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), c.want)) << result.error().message();
    std::string part = ReadFileOrEmpty(PartPath(dest));
    // The progress counter and the file must agree at the moment of stopping, even though hashing
    // and flushing run beside the receive.
    EXPECT_EQ(static_cast<int64_t>(part.size()), p->Downloaded.load());
    EXPECT_LT(part.size(), payload.size());
    auto meta = ReadPartMeta(PartMetaPath(dest));
    ASSERT_TRUE(meta.ok());
    // The final checkpoint covers the whole partial, so a cancelled transfer loses nothing that
    // reached the disk.
    EXPECT_EQ(meta->checkpoint_bytes, static_cast<int64_t>(part.size()));
    EXPECT_EQ(meta->checkpoint_sha256, Sha256Hex(part));
    // Each checkpoint seen along the way must have been on disk at that time, must not exceed the
    // final one, and must match the hash of the same prefix of the original data.
    for (const Seen& s : seen) {
      SCOPED_TRACE(s.bytes);
      EXPECT_LE(s.bytes, s.on_disk);
      EXPECT_LE(s.bytes, meta->checkpoint_bytes);
      EXPECT_EQ(s.sha256, Sha256Hex(std::string_view(payload).substr(0, s.bytes)));
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(DCCReceiveTest, ResumesAtTheCheckpointAfterDCCAccept) {
  std::string payload = pattern(10 * kMiB + 77);
  const int64_t checkpoint = 8 * kMiB;
  // The sender holds only the bytes from 8 MiB on. A receive that wrongly started at 0 would get
  // the wrong content and fail the hash.
  DCCSender sender(payload.substr(checkpoint));
  // A killed attempt: 9 MiB on disk, the last 1 MiB unproven and wrong.
  std::string leftover = payload.substr(0, 9 * kMiB);
  // Flips bits in the unproven tail, 10 bytes past the checkpoint. The final hash is right only if
  // that tail is cut off and received again.
  leftover[checkpoint + 10] ^= 0x55;
  leavePartial(leftover, checkpoint, payload.size(), options_);
  ScriptedBot bot([&](const std::string& line) {
    return Contains(line, "DCC RESUME") ? acceptFor("file.bin", sender.port(), checkpoint) : "";
  });
  auto result = download(bot, offer(sender.port(), payload.size()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->SHA256, Sha256Hex(payload));
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == payload);
  EXPECT_TRUE(quarantinedFiles(dir_.Path()).empty());
  std::vector<uint32_t> acks = sender.Acks();
  ASSERT_FALSE(acks.empty());
  // Acknowledgements count from the start of the file and not of the connection, so the first one
  // is already above 8 MiB.
  EXPECT_GT(acks.front(), checkpoint);
  EXPECT_EQ(acks.back(), payload.size());
  // One request, naming the offer's port and the proven position of 8388608 rather than the 9 MiB
  // found on disk.
  EXPECT_EQ(bot.Received(),
            std::vector<std::string>{fmt::format("PRIVMSG bot :\x01"
                                                 "DCC RESUME \"file.bin\" {} {}\x01",
                                                 sender.port(), checkpoint)});
}

// A resume the bot does not confirm keeps the old bytes aside and starts over from 0.
TEST_F(DCCReceiveTest, UnconfirmedResumeQuarantinesAndRestarts) {
  struct Case {
    const char* name;
    bool answer;  // a mismatching DCC ACCEPT instead of silence
  };
  // The second row accepts a position one byte short of the 4 MiB that were asked for. Data from
  // there would be written one byte out of place.
  for (const Case& c : {Case{"ignored", false}, Case{"mismatching accept", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dest_ = dir.Join("file.bin");
    std::string payload = pattern(5 * kMiB + 3);
    DCCSender sender(payload);
    std::string leftover = payload.substr(0, 4 * kMiB + 10);
    leavePartial(leftover, 4 * kMiB, payload.size(), options_);
    ScriptedBot bot([&](const std::string& line) {
      if (!c.answer || !Contains(line, "DCC RESUME")) return std::string();
      return acceptFor("file.bin", sender.port(), 4 * kMiB - 1);
    });
    auto result = download(bot, offer(sender.port(), payload.size()));
    std::vector<std::string> aside = quarantinedFiles(dir.Path());
    // A wrong answer fails the download at once, whereas silence leads to a fresh start.
    // Everything below therefore concerns only the silent bot.
    if (c.answer) {
      EXPECT_TRUE(Is(result.error(), kErrDCCResumeAcceptMismatch));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_TRUE(ReadFileOrEmpty(dest_) == payload);
    // The partial and its side file are moved aside together, so the kept bytes stay with the
    // record that describes them.
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_TRUE(EndsWith(aside[1], ".meta.json"));
    EXPECT_TRUE(ReadFileOrEmpty(aside[0]) == leftover.substr(0, 4 * kMiB));  // tail cut first
    // A first acknowledgement of one 32768-byte read shows that the stream began at 0 and not at
    // the old checkpoint.
    EXPECT_EQ(sender.Acks().front(), 32768u);
  }
}

TEST_F(DCCReceiveTest, PrepareDCCPartialDecidesWhatIsProven) {
  std::string data = pattern(1000);
  // Differs in the bot alone, which is enough to make the side file describe another source.
  XDCCOptions other_bot = options_;
  other_bot.Bot = "otherbot";
  struct Case {
    const char* name;
    const XDCCOptions* writer;  // whose record the side file holds
    int64_t checkpoint;
    bool corrupt;    // a byte inside the checkpoint changed
    int64_t offset;  // -1: quarantined
  };
  // With 1000 bytes on disk and 600 proven, the file is cut to 600 and the offset is 600.
  // Checkpoint 0 proves nothing but contradicts nothing either, so the file is emptied and kept. A
  // foreign source or a failed hash means the record cannot be relied on, and both files are set
  // aside.
  const Case cases[] = {
      {"verified checkpoint, tail cut off", &options_, 600, false, 600},
      {"checkpoint 0 keeps an emptied partial", &options_, 0, false, 0},
      {"another source", &other_bot, 600, false, -1},
      {"changed proven byte", &options_, 600, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dest_ = dir.Join("file.bin");
    std::string on_disk = data;
    leavePartial(on_disk, c.checkpoint, 2000, *c.writer);
    if (c.corrupt) {
      // Byte 5 lies inside the 600 proven bytes. Only the partial is rewritten, so the hash in the
      // side file no longer fits.
      on_disk[5] ^= 1;
      dir.WriteFile("file.bin.part", on_disk);
    }
    auto prepared = PrepareDCCPartial(dest_, options_, offer(1, 2000));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    if (c.offset < 0) {
      EXPECT_EQ(prepared->offset, 0);
      // After a quarantine the returned record must describe the current options; keeping the old
      // one would tie the new download to the other source.
      EXPECT_EQ(prepared->meta.source_sha256, FreshDCCMeta(options_, offer(1, 2000)).source_sha256);
      EXPECT_FALSE(Exists(PartPath(dest_)));
      ASSERT_EQ(quarantinedFiles(dir.Path()).size(), 2u);
      // All 1000 bytes are kept here, since the check failed before any cut. In the unconfirmed
      // resume the tail was already gone, because the partial had passed this step first.
      EXPECT_TRUE(ReadFileOrEmpty(quarantinedFiles(dir.Path())[0]) == on_disk);
      continue;
    }
    EXPECT_EQ(prepared->offset, c.offset);
    EXPECT_TRUE(ReadFileOrEmpty(PartPath(dest_)) == data.substr(0, c.offset));
    EXPECT_TRUE(quarantinedFiles(dir.Path()).empty());
  }
  // A side file without its partial file is stale.
  TempDir dir;
  // Without the partial there is nothing the record could prove. It is deleted rather than set
  // aside, and the download starts at 0.
  dest_ = dir.Join("file.bin");
  ASSERT_FALSE(WritePartMeta(PartMetaPath(dest_), FreshDCCMeta(options_, offer(1, 2000))));
  auto prepared = PrepareDCCPartial(dest_, options_, offer(1, 2000));
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->offset, 0);
  EXPECT_FALSE(Exists(PartMetaPath(dest_)));
}

TEST_F(DCCReceiveTest, EmptiedPartialIsReused) {
  std::string payload = pattern(5000);
  // None of the 1200 bytes are proven, so the file is emptied and reused. With offset 0 there is
  // nothing to resume, which is why the bot must not receive a DCC RESUME.
  leavePartial(payload.substr(0, 1200), 0, payload.size(), options_);
  DCCSender sender(payload);
  ScriptedBot bot([](const std::string&) { return std::string(); });
  auto result = download(bot, offer(sender.port(), payload.size()));
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == payload);
  EXPECT_TRUE(quarantinedFiles(dir_.Path()).empty());
  EXPECT_TRUE(bot.Received().empty());
}

TEST_F(DCCReceiveTest, CompletePartialIsPublishedWithoutConnecting) {
  std::string payload = pattern(3000);
  // The checkpoint equals the announced size, so only the hash check and the move into place
  // remain.
  leavePartial(payload, 3000, 3000, options_);
  ScriptedBot bot([](const std::string&) { return std::string(); });
  auto result = download(bot, offer(1, 3000));  // nothing listens on port 1
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->SHA256, Sha256Hex(payload));
  EXPECT_TRUE(ReadFileOrEmpty(dest_) == payload);
  EXPECT_FALSE(Exists(PartMetaPath(dest_)));

  // The target now exists from the first download. The second attempt must not overwrite it, and
  // has to leave its complete partial where it is.
  leavePartial(payload, 3000, 3000, options_);
  result = download(bot, offer(1, 3000));
  EXPECT_TRUE(Is(result.error(), kErrDownloadTargetExists));
  EXPECT_TRUE(Exists(PartPath(dest_)));
}

TEST_F(DCCReceiveTest, DataConnectionErrors) {
  ScriptedBot bot([](const std::string&) { return std::string(); });
  auto refused = download(bot, offer(1, 100));
  EXPECT_TRUE(Is(refused.error(), kErrDCCConnectFailed)) << refused.error().message();
  EXPECT_TRUE(StartsWith(refused.error().message(), "dcc_connect_failed: dial tcp 127.0.0.1:1"));
  // A reverse offer would need us to listen for the bot. The fixture never turns that on, so the
  // offer is refused before any connection.
  DCCOffer reverse{.Filename = "file.bin", .Port = 0, .Size = 100, .Token = "77"};
  auto disabled = download(bot, reverse);
  EXPECT_TRUE(Is(disabled.error(), kErrReverseDCCDisabled));
  EXPECT_EQ(disabled.error().message(), "reverse_dcc_disabled: reverse_dcc_disabled");
}

// The partial file must still be what PrepareDCCPartial proved when the stream opens it.
TEST_F(DCCReceiveTest, PartialChangedBeforeTheStream) {
  std::string payload = pattern(200);
  struct Case {
    const char* name;
    std::string on_disk;
    Error want;
  };
  // One flipped bit at an unchanged size, which only the hash can reveal; the shorter file already
  // fails on its length, 50 against 100. The two cases carry different codes.
  std::string altered = payload.substr(0, 100);
  altered[3] ^= 1;
  const Case cases[] = {
      {"shorter", payload.substr(0, 50), kErrDCCPartialChanged},
      {"same size, other bytes", altered, kErrDCCPartialChangedDuringResume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(WriteFileAtomic(PartPath(dest_), c.on_disk));
    PartMeta meta = FreshDCCMeta(options_, offer(1, 200));
    // The record is written by hand because leavePartial would hash the data it writes and so
    // always match it.
    meta.checkpoint_bytes = 100;
    meta.checkpoint_sha256 = Sha256Hex(payload.substr(0, 100));
    DCCSender sender(payload.substr(100));
    auto conn =
        IRCConn::Dial(Context::Background(), "127.0.0.1", sender.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok());
    auto result =
        ReceiveDCCStream(Context::Background(), **conn, dest_, progress(200), 0, 100, meta);
    EXPECT_TRUE(Is(result.error(), c.want)) << result.error().message();
    // A refused partial is left untouched, neither cut nor extended with bytes from the sender.
    EXPECT_TRUE(ReadFileOrEmpty(PartPath(dest_)) == c.on_disk);
  }
}

TEST(ParseDCCAcceptTest, Fields) {
  struct Case {
    std::string line;
    std::string error;  // empty: parses
    std::string name;
    int64_t position;
  };
  // Port 70000 is above 65535 but is reported as a bad position, so that code covers both numbers.
  // Position 0 is refused too, as there is nothing to resume from there. Quotes are needed only
  // for names with spaces.
  const Case cases[] = {
      {":b PRIVMSG me :\x01"
       "DCC ACCEPT \"a b.bin\" 5000 8388608\x01",
       "", "a b.bin", 8388608},
      {":b PRIVMSG me :\x01"
       "DCC ACCEPT file.bin 5000 12\x01",
       "", "file.bin", 12},
      {"DCC ACCEPT file.bin 5000 12", "dcc_resume_not_ctcp", "", 0},
      {"\x01"
       "DCC SEND file.bin 5000 12\x01",
       "dcc_resume_not_accept", "", 0},
      {"\x01"
       "DCC ACCEPT \"file.bin 5000 12\x01",
       "dcc_resume_bad_filename", "", 0},
      {"\x01"
       "DCC ACCEPT file.bin\x01",
       "dcc_resume_bad_fields", "", 0},
      {"\x01"
       "DCC ACCEPT file.bin 5000\x01",
       "dcc_resume_bad_fields", "", 0},
      {"\x01"
       "DCC ACCEPT file.bin 70000 12\x01",
       "dcc_resume_bad_position", "", 0},
      {"\x01"
       "DCC ACCEPT file.bin 5000 0\x01",
       "dcc_resume_bad_position", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto accept = ParseDCCAccept(c.line);
    if (!c.error.empty()) {
      EXPECT_EQ(accept.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(accept.ok()) << accept.error().message();
    EXPECT_EQ(accept->Filename, c.name);
    // No column in the table, because both rows that parse use port 5000.
    EXPECT_EQ(accept->Port, 5000);
    EXPECT_EQ(accept->Position, c.position);
  }
}

}  // namespace
}  // namespace pellomira::transfer
