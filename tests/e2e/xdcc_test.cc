// XDCC jobs end to end: the job server leases them, the client in console mode fetches the pack
// from the real iroffer bot on the IRC testbed, and every outcome reaches the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "base/strings.h"
#include "client_fixture.h"
#include "support/irc_testbed.h"
#include "support/tmpfs.h"

namespace pellomira::testing {
namespace {

using namespace std::chrono_literals;

// The two IRC daemons of the testbed, each with the same bot.
enum class Daemon { kInspIRCd, kNgIRCd };

std::string DaemonName(const ::testing::TestParamInfo<Daemon>& info) {
  return info.param == Daemon::kInspIRCd ? "inspircd" : "ngircd";
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string CRC32Of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return fmt::format("{:08X}", crc);
}

// The packs of both bots: pack numbers follow the names. Packs 2, 4 and 5 carry the CRC-32 tag
// of their content in their names, as releases do; pack 5 is the one a test changes.
struct PackFiles {
  TempDir dir;
  std::string changed_name;      // pack 5
  std::string changed_original;  // its content
  PackFiles() {
    auto put = [&](const std::string& name, const std::string& bytes) {
      std::ofstream(dir.Join(name), std::ios::binary) << bytes;
    };
    put("01-small.bin", RandomBytes(100003, 1));
    std::string big = RandomBytes(20 << 20, 2);
    put("02-20MiB [" + CRC32Of(big) + "].bin", big);
    put("03-name with spaces.txt", "A text pack whose file name contains spaces.\n");
    std::string show = RandomBytes(200000, 4);
    put("04-Show - 01 [1080p][" + CRC32Of(show) + "].mkv", show);
    changed_original = RandomBytes(300000, 5);
    changed_name = "05-Show - 02 [" + CRC32Of(changed_original) + "].mkv";
    put(changed_name, changed_original);
    put("06-spare.bin", RandomBytes(5000, 6));
  }
};

PackFiles& Packs() {
  static PackFiles packs;
  return packs;
}

// One testbed and bot per daemon for the program, started when first used. Four slots and four
// transfers per host, so the offers the refusal cases leave pending (the bot keeps them 180 s)
// do not block the cases after them; a speed limit makes the big pack take a few seconds.
IRCTestbed* Bed(Daemon daemon) {
  static std::unique_ptr<IRCTestbed> beds[2];
  static bool tried[2] = {false, false};
  int i = daemon == Daemon::kInspIRCd ? 0 : 1;
  if (!tried[i]) {
    tried[i] = true;
    auto started =
        daemon == Daemon::kInspIRCd ? IRCTestbed::Start({}) : IRCTestbed::StartNgIRCd({});
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    Error err = (*started)->StartBot({"--packs", Packs().dir.Path(), "--slots", "4", "--per-person",
                                      "4", "--queue-per-person", "2", "--max-speed", "4000"});
    if (err) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    beds[i] = std::move(*started);
  }
  return beds[i].get();
}

// The daemon of the running test.
Daemon g_daemon = Daemon::kInspIRCd;
IRCTestbed* Bed() { return Bed(g_daemon); }

struct Pack {
  long long size = 0;
  std::string sha256;
  std::string name;  // as offered
};

Pack PackOf(int number) {
  std::string tsv = ReadFileOrEmpty(Bed()->Env("BOT_PACKS_TSV"));
  for (const std::string& line : Split(tsv, "\n")) {
    std::vector<std::string> f = Split(line, "\t");
    long long size = 0;
    if (f.size() >= 4 && f[0] == std::to_string(number) && ParseInt64(f[1], size)) {
      return {size, f[2], f[3]};
    }
  }
  ADD_FAILURE() << "pack " << number << " not in " << tsv;
  return {};
}

// Another "person" for the bot: an IRC client from its own loopback address whose pending offers
// hold the bot's slots until it downloads them.
class SlotHolder {
 public:
  // `prefix` + a number is the nick, within ngIRCd's 9 characters.
  explicit SlotHolder(const std::string& source, const std::string& prefix = "hd")
      : source_(source) {
    irc_ = Connect(Bed()->PlainPort());
    Send("NICK " + prefix + std::to_string(::getpid() % 10000));
    Send("USER holder 0 * :holder");
    WaitFor(" 001 ");
  }
  ~SlotHolder() {
    if (irc_ >= 0) ::close(irc_);
  }
  // Requests `pack` and leaves its offer pending.
  void Take(int pack) {
    Send("PRIVMSG " + Bed()->Env("BOT_NICK") + " :XDCC SEND " + std::to_string(pack));
    std::string offer = WaitFor("DCC SEND ");
    std::vector<std::string> f = Fields(offer.substr(offer.find("DCC SEND ") + 9));
    long long port = 0;
    ASSERT_GE(f.size(), 4u) << offer;
    ASSERT_TRUE(ParseInt64(f[2], port)) << offer;
    ports_.push_back(static_cast<int>(port));
  }
  // Downloads every pending offer with acknowledgements, which frees its slot.
  void Release() {
    for (int port : ports_) Receive(port);
    ports_.clear();
  }
  void Send(const std::string& line) {
    std::string out = line + "\r\n";
    EXPECT_EQ(::write(irc_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  }
  // The first line containing `part`, answering PINGs meanwhile; "" after 60 s.
  std::string WaitFor(const std::string& part) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t eol = buffer_.find("\r\n");
      if (eol == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(irc_, chunk, sizeof chunk);
        if (n == 0) break;
        if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      if (line.starts_with("PING ")) Send("PONG " + line.substr(5));
      if (Contains(line, part)) return line;
    }
    ADD_FAILURE() << "no line with " << part;
    return "";
  }

 private:
  void Receive(int port) {
    int fd = Connect(port);
    uint32_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) break;  // the bot closes after the last acknowledgement
      if (n < 0) continue;
      total += static_cast<uint32_t>(n);
      uint32_t ack = htonl(total);
      ASSERT_EQ(::write(fd, &ack, sizeof ack), 4);
    }
    ::close(fd);
  }
  int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{.sin_family = AF_INET};
    ::inet_pton(AF_INET, source_.c_str(), &local.sin_addr);
    sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    return fd;
  }

  std::string source_;
  int irc_ = -1;
  std::vector<int> ports_;
  std::string buffer_;
};

// Makes the bot drop every offer and transfer it holds (its remote admin's DCL and CLOSE, allowed
// from 127.0.0.1), so that a case that stopped half-way leaves no busy slot and no pending offer
// to the cases after it.
void CloseBotTransfers() {
  SlotHolder admin("127.0.0.1", "ad");
  const std::string to =
      "PRIVMSG " + Bed()->Env("BOT_NICK") + " :ADMIN " + Bed()->Env("BOT_ADMIN_PASS") + " ";
  admin.Send(to + "DCL");
  admin.Send(to + "CLOSE 0");  // its answer, "Invalid ID number", follows the whole list
  std::vector<std::string> ids;
  for (;;) {
    std::string line = admin.WaitFor(" PRIVMSG ");
    if (line.empty() || Contains(line, "Invalid ID")) break;
    // "    2  hd1234      02-20MiB.bin     Transferring"
    std::vector<std::string> f = Fields(line.substr(line.find(" :") + 2));
    long long id = 0;
    if (f.size() >= 3 && ParseInt64(f[0], id)) ids.push_back(f[0]);
  }
  for (const std::string& id : ids) admin.Send(to + "CLOSE " + id);
  admin.Send("PING :closed");
  admin.WaitFor(" PONG ");  // the server passed the CLOSEs on
}

class XDCCEndToEndTest : public EndToEndTest, public ::testing::WithParamInterface<Daemon> {
 protected:
  // The first checkpoint the side file of `part` records within 60 s; 0 when none does.
  static long long WaitForCheckpoint(const std::string& part) {
    long long checkpoint = 0;
    WaitUntil(
        [&] {
          auto meta = ParseJson(ReadFileOrEmpty(part + ".meta.json"));
          if (meta.ok()) checkpoint = (*meta).value("checkpoint_bytes", 0LL);
          return checkpoint > 0;
        },
        60s);
    return checkpoint;
  }
  void SetUp() override {
    EndToEndTest::SetUp();
    g_daemon = GetParam();
    ASSERT_NE(Bed(), nullptr);
    setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", "1", 1);
    // Leases run out soon after a client dies, so a killed run's job comes back quickly.
    StartJobServer({"--lease-seconds", "5"});
    SetRuntimeConfig({{"heartbeat_extend_sec", 5}});
  }
  void TearDown() override {
    EndToEndTest::TearDown();  // the client is gone
    // A case that failed half-way may have left the bot holding an offer or a transfer.
    if (HasFailure() && Bed() != nullptr) CloseBotTransfers();
    unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE");
    unsetenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS");
    unsetenv("PELLOMIRA_IRC_DEBUG");
  }

  // Queues an XDCC job for the testbed's bot. One attempt by default, so a refused job does not
  // come back and ask the bot again.
  void EnqueuePack(const std::string& job_id, int pack, const std::string& filename,
                   int max_attempts = 1, const std::string& channel = "#open", bool tls = false) {
    Json irc = {{"host", "127.0.0.1"}, {"port", tls ? Bed()->TLSPort() : Bed()->PlainPort()},
                {"channel", channel},  {"bot", Bed()->Env("BOT_NICK")},
                {"package", pack},     {"filename", filename}};
    if (tls) {
      irc["tls"] = true;
      irc["tls_verification"] = "pinned";
      irc["tls_spki_pin_sha256"] = Bed()->Env("IRC_TLS_SPKI_SHA256_B64");
    }
    Json job = {{"job_id", job_id},
                {"retry_delay_seconds", 1},
                {"max_attempts", max_attempts},
                {"dedupe_key", job_id},
                {"instruction",
                 {{"mode", "xdcc"},
                  {"quality", Json::object()},
                  {"irc", irc},
                  {"output", {{"filename_video", filename}}}}}};
    // Only this instruction schema carries a TLS policy.
    if (tls) job["schema_version"] = 3;
    Enqueue(job);
  }

  // The result of the job's first completion once there is one.
  Json FirstResult(const std::string& job_id) {
    bool reported = WaitUntil([&] { return !Job(job_id)["completions"].empty(); }, 90s);
    EXPECT_TRUE(reported) << WriteJson(Job(job_id));
    if (!reported) return Json();
    return Job(job_id)["completions"][0]["body"]["result"];
  }

  // The client is done with its job: stop it before the next one starts.
  void StopClient() {
    client().Signal(SIGTERM);
    client().Wait();
  }

  std::string Downloaded(const std::string& name) const {
    return ReadFileOrEmpty(download_dir() + "/" + name);
  }
};

TEST_P(XDCCEndToEndTest, APackIsDownloadedByteIdentical) {
  Pack pack = PackOf(1);
  EnqueuePack("small", 1, pack.name);
  StartClient();
  ASSERT_TRUE(WaitForJobState("small", "succeeded"));
  Json result = LastResult("small");
  EXPECT_EQ(JsonString(result, "status"), "SUCCESS");
  EXPECT_EQ(result["data"]["bytes"], pack.size);
  EXPECT_EQ(JsonString(result["data"], "file_path"), download_dir() + "/" + pack.name);
  EXPECT_EQ(JsonString(result["data"], "dedupe_key"), "small");
  // The bot announced the pack's MD5 when the transfer ended, and it matched.
  EXPECT_EQ(JsonString(result["data"], "verified_by"), "md5");
  EXPECT_EQ(client().LogCount("DCC file verified: md5="), 1) << client().Log();
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  StopClient();

  // The job's server became a network entry of the configuration, with the client's nick.
  Json networks = ConfigFile()["irc"]["networks"];
  ASSERT_EQ(networks.size(), 1u) << WriteJson(ConfigFile());
  EXPECT_EQ(JsonString(networks[0], "host"), "127.0.0.1");
  EXPECT_EQ(networks[0]["port"], Bed()->PlainPort());
  EXPECT_FALSE(JsonString(networks[0], "nick").empty());
}

// A release whose name carries its CRC-32: checked, and the bot's MD5 too. Early in the run: the
// bot's completion notice must come within the client's wait for it, and iroffer sends only 25
// bytes a second once the reminders of offers that later cases leave pending took its burst.
// (The tag of this pack has no letter: it counts as a CRC-32 all the same.)
TEST_P(XDCCEndToEndTest, ATaggedFileIsVerified) {
  Pack pack = PackOf(4);
  EnqueuePack("tagged", 4, pack.name);
  StartClient();
  ASSERT_TRUE(WaitForJobState("tagged", "succeeded"));
  Json result = LastResult("tagged");
  EXPECT_EQ(JsonString(result["data"], "verified_by"), "crc32,md5");
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  StopClient();
}

// An unknown pack number ends the job as soon as the bot says so.
TEST_P(XDCCEndToEndTest, AWrongPackFailsAtOnce) {
  EnqueuePack("no-such-pack", 99, "missing.bin");
  auto start = std::chrono::steady_clock::now();
  StartClient();
  Json missing = FirstResult("no-such-pack");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(JsonString(missing, "status"), "FAILED");
  EXPECT_EQ(JsonString(missing, "error"), "xdcc_invalid_pack");
  EXPECT_EQ(missing["data"], Json({{"bot", Bed()->Env("BOT_NICK")},
                                   {"channel", "#open"},
                                   {"dedupe_key", "no-such-pack"},
                                   {"message", "** Invalid Pack Number, Try Again"},
                                   {"network", "127.0.0.1"},
                                   {"reason", "XDCC_INVALID_PACK"}}));
  StopClient();
}

TEST_P(XDCCEndToEndTest, AKilledTransferResumesAtItsCheckpoint) {
  Pack pack = PackOf(2);
  const std::string part = download_dir() + "/" + pack.name + ".part";
  EnqueuePack("big", 2, pack.name, 3);
  StartClient();
  // A checkpoint proves the first 4 MiB; kill while the rest is still coming.
  long long checkpoint = WaitForCheckpoint(part);
  ASSERT_GT(checkpoint, 0) << "no checkpoint within 60 s";
  client().Signal(SIGKILL);
  client().Wait();
  ASSERT_LT(FileSize(part), pack.size) << "the transfer ended before the kill";
  auto meta = ParseJson(ReadFileOrEmpty(part + ".meta.json"));
  ASSERT_TRUE(meta.ok());
  checkpoint = (*meta).value("checkpoint_bytes", 0LL);

  // The lease runs out; the next run asks the bot to resume at the checkpoint.
  StartClient({});
  ASSERT_TRUE(WaitForJobState("big", "succeeded"));
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  std::string log = client().Log();
  size_t at = log.find("DCC resume accepted bot=" + Bed()->Env("BOT_NICK") + " offset=");
  ASSERT_NE(at, std::string::npos) << log;
  long long offset = 0;
  std::string rest = log.substr(log.find("offset=", at) + 7);
  ASSERT_TRUE(ParseInt64(rest.substr(0, rest.find('\n')), offset));
  EXPECT_EQ(offset, checkpoint) << "resumed elsewhere than at the last checkpoint";
  // The heartbeats carried the size the bot offered.
  bool size_seen = false;
  const Json job = Job("big");
  for (const Json& beat : job["heartbeats"]) {
    size_seen = size_seen || beat["body"]["progress"].value("bytes_total", 0LL) == pack.size;
  }
  EXPECT_TRUE(size_seen) << WriteJson(job["heartbeats"]);
  Json result = LastResult("big");
  EXPECT_EQ(JsonString(result, "status"), "SUCCESS");
  EXPECT_EQ(result["data"]["bytes"], pack.size);
  // The name's CRC-32 covers the whole file, the prefix of the killed run included.
  EXPECT_EQ(JsonString(result["data"], "verified_by"), "crc32,md5");
  StopClient();
}

// With the download folder on a small tmpfs: a pack that does not fit is refused before the
// data connection with the exact code and data; a disk that fills during the transfer keeps the
// partial file with its checkpoint; once space is free the same job resumes and succeeds.
TEST_P(XDCCEndToEndTest, AFullDiskKeepsTheCheckpointAndTheJobSucceedsLater) {
  constexpr long long kMiB = 1 << 20;
  PELLOMIRA_MOUNT_TMPFS_OR_SKIP(fs, download_dir(), 32 * kMiB);
  const long long reserve = 32 * kMiB / 20;  // the default: 5 % of the file system
  Pack pack = PackOf(2);
  const std::string part = download_dir() + "/" + pack.name + ".part";
  fs->Fill("filler", pack.size / 2);
  EnqueuePack("full", 2, pack.name, 20);
  StartClient();
  auto result = [&](size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return Job("full")["completions"].size() > n; }, 90s));
    return Job("full")["completions"][n]["body"]["result"];
  };
  Json refused = result(0);
  EXPECT_EQ(JsonString(refused, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(refused, "error"), "insufficient_disk_space");
  EXPECT_EQ(refused["data"].value("needed_bytes", 0LL), pack.size + reserve);
  EXPECT_LT(refused["data"].value("free_bytes", 0LL), pack.size);
  EXPECT_EQ(JsonString(refused["data"], "path"), download_dir());
  EXPECT_FALSE(Exists(part)) << "refused before the data connection";

  // Room again; the retried job starts, and the disk fills after its first checkpoint.
  ASSERT_EQ(::unlink((download_dir() + "/filler").c_str()), 0);
  long long checkpoint = WaitForCheckpoint(part);
  ASSERT_GT(checkpoint, 0) << "no checkpoint within 60 s";
  fs->Fill("filler", 256 * 1024);
  size_t full_at = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Json completions = Job("full")["completions"];
        for (size_t i = 1; i < completions.size(); ++i) {
          if (JsonString(completions[i]["body"]["result"], "error") == "insufficient_disk_space" &&
              Exists(part)) {
            full_at = i;
            return true;
          }
        }
        return false;
      },
      60s));
  Json full = result(full_at);
  EXPECT_EQ(JsonString(full, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(full["data"], "path"), download_dir());
  auto meta = ParseJson(ReadFileOrEmpty(part + ".meta.json"));
  ASSERT_TRUE(meta.ok()) << "the side file stays";
  checkpoint = (*meta).value("checkpoint_bytes", 0LL);
  EXPECT_GT(checkpoint, 0);
  EXPECT_GE(FileSize(part), checkpoint);
  EXPECT_LT(FileSize(part), pack.size);

  ASSERT_EQ(::unlink((download_dir() + "/filler").c_str()), 0);
  ASSERT_TRUE(WaitForJobState("full", "succeeded"));
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  EXPECT_NE(client().Log().find("DCC resume accepted bot=" + Bed()->Env("BOT_NICK") +
                                " offset=" + std::to_string(checkpoint)),
            std::string::npos)
      << client().Log();
  EXPECT_TRUE(client().Running()) << "a full disk never ends the client";
  StopClient();
}

// With every slot taken by another person the request is queued, and served once a slot frees.
TEST_P(XDCCEndToEndTest, AQueuedRequestIsServedLater) {
  Pack pack = PackOf(1);
  SlotHolder holder("127.0.0.5");
  for (int taken : {3, 6, 4, 5}) holder.Take(taken);
  EnqueuePack("queued", 1, pack.name);
  setenv("PELLOMIRA_IRC_DEBUG", "1", 1);  // the bot's notices reach the log
  StartClient();
  ASSERT_TRUE(WaitUntil([&] { return client().LogCount("Added you to the main queue") > 0; }, 60s))
      << client().Log();
  EXPECT_NE(JsonString(Job("queued"), "state"), "succeeded");
  holder.Release();
  ASSERT_TRUE(WaitForJobState("queued", "succeeded"));
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  StopClient();
}

// Jobs that cannot be served as asked end with the code that tells the user why.
TEST_P(XDCCEndToEndTest, JobsThatCannotBeServedGetTheirCodes) {
  setenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS", "6", 1);
  Pack offered = PackOf(3);
  if (GetParam() == Daemon::kInspIRCd) {
    EnqueuePack("registered-only", 1, "01-small.bin", 1, "#regonly");
  }
  EnqueuePack("other-name", 3, "expected-name.txt");
  StartClient();

  if (GetParam() == Daemon::kInspIRCd) {
    // A channel only identified users may join, and no NickServ account for the network.
    Json regonly = FirstResult("registered-only");
    EXPECT_EQ(JsonString(regonly, "status"), "FAILED");
    EXPECT_EQ(JsonString(regonly, "error"), "irc_registered_nick_required");
    EXPECT_EQ(JsonString(regonly["data"], "reason"), "IRC_AUTH_REQUIRED");
    EXPECT_EQ(JsonString(regonly["data"], "network"), "127.0.0.1");
    EXPECT_TRUE(JsonString(regonly["data"], "message").ends_with("; network=127.0.0.1"))
        << WriteJson(regonly);
  }

  Json mismatch = FirstResult("other-name");
  EXPECT_EQ(JsonString(mismatch, "status"), "NOT_FOUND_YET");
  EXPECT_EQ(JsonString(mismatch, "error"), "filename_mismatch");
  EXPECT_EQ(mismatch["data"], Json({{"dedupe_key", "other-name"},
                                    {"expected", "expected-name.txt"},
                                    {"offered", offered.name}}));

  StopClient();

  // The bot keeps its offer of the first request (about 180 s): asked again for the same pack
  // it answers "You already requested that pack". That is worth another try later, not a
  // final failure. Once iroffer has spent its output burst it sends 25 bytes a second, and its
  // answer waits behind everything queued before it (seen: more than 20 s), so this request waits
  // as long as a real job would. The bot sends in order: this answer comes before its reminder of
  // the pending offer, queued 30 s after the offer.
  setenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS", "120", 1);
  EnqueuePack("pending-again", 3, "03-name with spaces.txt");
  StartClient();
  Json pending = FirstResult("pending-again");
  EXPECT_EQ(JsonString(pending, "status"), "RETRYABLE_ERROR") << client().Log();
  EXPECT_EQ(JsonString(pending, "error"), "xdcc_offer_pending");
  EXPECT_EQ(JsonString(pending["data"], "reason"), "XDCC_OFFER_PENDING");
  EXPECT_EQ(JsonString(pending["data"], "message"), "** You already requested that pack");
  EXPECT_EQ(JsonString(pending["data"], "retry_after_hint"), "2m0s");  // the offer timeout
  EXPECT_EQ(pending["data"].value("retry_after_seconds", 0), 120);
  StopClient();
}

// The bot serves a changed copy of a tagged release: the file is not published but kept aside,
// and the next attempt (once the bot has the right bytes again) starts from byte 0. iroffer
// renews a pack's MD5 only some time after it notices the file's new time, so the second attempt
// may still hear the MD5 of the changed bytes, or hear none within its wait: the release's tag
// decides then.
TEST_P(XDCCEndToEndTest, AChangedFileIsKeptAsideAndFetchedAgain) {
  Pack pack = PackOf(5);
  const std::string on_bot = Packs().dir.Join(Packs().changed_name);
  std::string changed = Packs().changed_original;
  for (size_t i = 1000; i < 1100; ++i) changed[i] = static_cast<char>(~changed[i]);
  std::ofstream(on_bot, std::ios::binary | std::ios::trunc) << changed;
  Enqueue({{"job_id", "changed"},
           {"retry_delay_seconds", 4},
           {"max_attempts", 2},
           {"dedupe_key", "changed"},
           {"instruction",
            {{"mode", "xdcc"},
             {"quality", Json::object()},
             {"irc",
              {{"host", "127.0.0.1"},
               {"port", Bed()->PlainPort()},
               {"channel", "#open"},
               {"bot", Bed()->Env("BOT_NICK")},
               {"package", 5},
               {"filename", pack.name}}},
             {"output", {{"filename_video", pack.name}}}}}});
  StartClient();
  Json first = FirstResult("changed");
  std::ofstream(on_bot, std::ios::binary | std::ios::trunc) << Packs().changed_original;
  EXPECT_EQ(JsonString(first, "status"), "RETRYABLE_ERROR");
  EXPECT_EQ(JsonString(first, "error"), "xdcc_checksum_mismatch");
  std::string tag = pack.name.substr(pack.name.rfind('[') + 1, 8);
  EXPECT_EQ(JsonString(first["data"], "algorithm"), "crc32");
  EXPECT_EQ(JsonString(first["data"], "expected"), ToLower(tag));
  EXPECT_EQ(JsonString(first["data"], "actual"), ToLower(CRC32Of(changed)));
  // Kept aside beside the target; nothing left to resume from.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(download_dir())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(pack.name + ".corrupt-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Downloaded(aside[0]), changed);

  ASSERT_TRUE(WaitForJobState("changed", "succeeded"));
  Json second = LastResult("changed");
  // The tag decides; the bot's MD5 counts too when it is renewed and its notice comes in time.
  std::string verified_by = JsonString(second["data"], "verified_by");
  EXPECT_TRUE(verified_by == "crc32" || verified_by == "crc32,md5") << verified_by;
  EXPECT_EQ(Downloaded(pack.name), Packs().changed_original);
  EXPECT_EQ(client().LogCount("DCC resume"), 0) << client().Log();
  StopClient();
}

// TLS with a pinned key, on both daemons.
TEST_P(XDCCEndToEndTest, OverTLSWithAPinnedKey) {
  Pack pack = PackOf(1);
  EnqueuePack("tls", 1, pack.name, 1, "#open", true);
  StartClient();
  ASSERT_TRUE(WaitForJobState("tls", "succeeded"));
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  StopClient();
}

// A default nick longer than ngIRCd's 9 characters is shortened and kept for the network; one
// the user set for the network is refused with the limit named.
TEST_P(XDCCEndToEndTest, ANickLongerThanTheServerAllows) {
  std::filesystem::create_directories(config_dir());
  WriteConfigFile({{"irc", {{"default_nick", "pellomiraAgent1"}}}});
  Pack pack = PackOf(6);
  EnqueuePack("long-nick", 6, pack.name);
  StartClient();
  ASSERT_TRUE(WaitForJobState("long-nick", "succeeded"));
  StopClient();
  Json networks = ConfigFile()["irc"]["networks"];
  ASSERT_EQ(networks.size(), 1u) << WriteJson(ConfigFile());
  EXPECT_EQ(JsonString(networks[0], "nick"),
            GetParam() == Daemon::kNgIRCd ? "pellomira" : "pellomiraAgent1");
  if (GetParam() != Daemon::kNgIRCd) return;

  Json cfg = ConfigFile();
  cfg["irc"]["networks"][0]["nick"] = "pellomiraAgent1";
  WriteConfigFile(cfg);
  EnqueuePack("user-nick", 6, pack.name);
  StartClient();
  Json refused = FirstResult("user-nick");
  EXPECT_EQ(JsonString(refused, "status"), "FAILED");
  EXPECT_EQ(JsonString(refused, "error"), "irc_nick_rejected");
  EXPECT_EQ(JsonString(refused["data"], "message"),
            "irc_nick_rejected: nick=\"pellomiraAgent1\" limit=9: Nickname too long, max. 9 "
            "characters");
  StopClient();
}

// The network's SASL account is refused: the report names the network whose settings to fix.
TEST_P(XDCCEndToEndTest, ARefusedSASLLoginNamesTheNetwork) {
  if (GetParam() == Daemon::kNgIRCd) GTEST_SKIP() << "ngIRCd has no SASL";
  const int port = Bed()->TLSPort();
  std::filesystem::create_directories(config_dir());
  WriteConfigFile(
      {{"irc",
        {{"networks",
          {{{"host", "127.0.0.1"},
            {"port", port},
            {"tls", true},
            {"sasl", {{"enabled", true}, {"username", "testuser"}, {"password", "wrong"}}}}}}}}});
  Json irc = {{"host", "127.0.0.1"},
              {"port", port},
              {"tls", true},
              {"tls_verification", "pinned"},
              {"tls_spki_pin_sha256", Bed()->Env("IRC_TLS_SPKI_SHA256_B64")},
              {"channel", "#open"},
              {"bot", Bed()->Env("BOT_NICK")},
              {"package", 1}};
  Enqueue({{"job_id", "sasl"},
           {"schema_version", 3},
           {"max_attempts", 1},
           {"instruction",
            {{"mode", "xdcc"},
             {"quality", Json::object()},
             {"irc", irc},
             {"output", {{"filename_video", "01-small.bin"}}}}}});
  StartClient();
  Json result = FirstResult("sasl");
  EXPECT_EQ(JsonString(result, "status"), "FAILED");
  EXPECT_EQ(JsonString(result, "error"), "sasl_auth_failed");
  EXPECT_EQ(result["data"], Json({{"channel", "#open"},
                                  {"dedupe_key", ""},
                                  {"message", "sasl_auth_failed; network=127.0.0.1"},
                                  {"network", "127.0.0.1"},
                                  {"reason", "SASL_AUTH_FAILED"}}));
  StopClient();
}

// Without PELLOMIRA_DCC_ALLOW_PRIVATE the bot's loopback offer is refused.
TEST_P(XDCCEndToEndTest, ALoopbackOfferIsRefusedUnlessAllowed) {
  unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE");
  Pack pack = PackOf(1);
  EnqueuePack("private", 1, pack.name);
  StartClient();
  Json result = FirstResult("private");
  EXPECT_EQ(JsonString(result, "status"), "FAILED");
  EXPECT_EQ(JsonString(result, "error"), "dcc_private_address_rejected");
  EXPECT_EQ(JsonString(result["data"], "reason"), "DCC_PRIVATE_ADDRESS_REJECTED");
  EXPECT_EQ(FileSize(download_dir() + "/" + pack.name), -1);
  StopClient();
}

INSTANTIATE_TEST_SUITE_P(Daemons, XDCCEndToEndTest,
                         ::testing::Values(Daemon::kInspIRCd, Daemon::kNgIRCd), DaemonName);

}  // namespace
}  // namespace pellomira::testing
