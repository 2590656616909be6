// XDCC jobs end to end: the job server leases them, the client in console mode fetches the pack
// from the real iroffer bot on the IRC testbed, and every outcome reaches the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/sha256.h"
#include "base/strings.h"
#include "client_fixture.h"
#include "support/irc_testbed.h"
#include "support/tmpfs.h"

namespace pellomira::testing {
namespace {

using namespace std::chrono_literals;

// One testbed and bot for the program. Two slots and two transfers per host, so the offers the
// refusal cases leave pending do not block the cases after them; a speed limit makes the big
// pack take a few seconds.
IRCTestbed* Bed() {
  static std::unique_ptr<IRCTestbed> bed = []() -> std::unique_ptr<IRCTestbed> {
    auto started = IRCTestbed::Start({});
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    Error err = (*started)->StartBot(
        {"--slots", "2", "--per-person", "2", "--queue-per-person", "2", "--max-speed", "4000"});
    if (err) {
      ADD_FAILURE() << err.message();
      return nullptr;
    }
    return std::move(*started);
  }();
  return bed.get();
}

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
  explicit SlotHolder(const std::string& source) : source_(source) {
    irc_ = Connect(Bed()->PlainPort());
    Send("NICK holder" + std::to_string(::getpid() % 10000));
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

  std::string source_;
  int irc_ = -1;
  std::vector<int> ports_;
  std::string buffer_;
};

class XDCCEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ASSERT_NE(Bed(), nullptr);
    setenv("PELLOMIRA_DCC_ALLOW_PRIVATE", "1", 1);
    // Leases run out soon after a client dies, so a killed run's job comes back quickly.
    StartJobServer({"--lease-seconds", "5"});
    SetRuntimeConfig({{"heartbeat_extend_sec", 5}});
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    unsetenv("PELLOMIRA_DCC_ALLOW_PRIVATE");
    unsetenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS");
    unsetenv("PELLOMIRA_IRC_DEBUG");
  }

  // Queues an XDCC job for the testbed's bot. One attempt by default, so a refused job does not
  // come back and ask the bot again.
  void EnqueuePack(const std::string& job_id, int pack, const std::string& filename,
                   int max_attempts = 1, const std::string& channel = "#open") {
    Json irc = {{"host", "127.0.0.1"}, {"port", Bed()->PlainPort()},
                {"channel", channel},  {"bot", Bed()->Env("BOT_NICK")},
                {"package", pack},     {"filename", filename}};
    Enqueue({{"job_id", job_id},
             {"retry_delay_seconds", 1},
             {"max_attempts", max_attempts},
             {"dedupe_key", job_id},
             {"instruction",
              {{"mode", "xdcc"},
               {"quality", Json::object()},
               {"irc", irc},
               {"output", {{"filename_video", filename}}}}}});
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

TEST_F(XDCCEndToEndTest, APackIsDownloadedByteIdentical) {
  Pack pack = PackOf(1);
  EnqueuePack("small", 1, pack.name);
  StartClient();
  ASSERT_TRUE(WaitForJobState("small", "succeeded"));
  Json result = Job("small")["completions"].back()["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "SUCCESS");
  EXPECT_EQ(result["data"]["bytes"], pack.size);
  EXPECT_EQ(JsonString(result["data"], "file_path"), download_dir() + "/" + pack.name);
  EXPECT_EQ(JsonString(result["data"], "dedupe_key"), "small");
  EXPECT_EQ(Sha256Hex(Downloaded(pack.name)), pack.sha256);
  StopClient();

  // The job's server became a network entry of the configuration, with the client's nick.
  Json networks = ConfigFile()["irc"]["networks"];
  ASSERT_EQ(networks.size(), 1u) << WriteJson(ConfigFile());
  EXPECT_EQ(JsonString(networks[0], "host"), "127.0.0.1");
  EXPECT_EQ(networks[0]["port"], Bed()->PlainPort());
  EXPECT_FALSE(JsonString(networks[0], "nick").empty());
}

TEST_F(XDCCEndToEndTest, AKilledTransferResumesAtItsCheckpoint) {
  Pack pack = PackOf(2);
  const std::string part = download_dir() + "/" + pack.name + ".part";
  EnqueuePack("big", 2, pack.name, 3);
  StartClient();
  // A checkpoint proves the first 4 MiB; kill while the rest is still coming.
  long long checkpoint = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto meta = ParseJson(ReadFileOrEmpty(part + ".meta.json"));
        if (meta.ok()) checkpoint = (*meta).value("checkpoint_bytes", 0LL);
        return checkpoint > 0;
      },
      60s));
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
  Json result = Job("big")["completions"].back()["body"]["result"];
  EXPECT_EQ(JsonString(result, "status"), "SUCCESS");
  EXPECT_EQ(result["data"]["bytes"], pack.size);
  StopClient();
}

// With the download folder on a small tmpfs: a pack that does not fit is refused before the
// data connection with the exact code and data; a disk that fills during the transfer keeps the
// partial file with its checkpoint; once space is free the same job resumes and succeeds.
TEST_F(XDCCEndToEndTest, AFullDiskKeepsTheCheckpointAndTheJobSucceedsLater) {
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
  long long checkpoint = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto meta = ParseJson(ReadFileOrEmpty(part + ".meta.json"));
        if (meta.ok()) checkpoint = (*meta).value("checkpoint_bytes", 0LL);
        return checkpoint > 0;
      },
      60s));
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

// With both slots taken by another person the request is queued, and served once a slot frees.
TEST_F(XDCCEndToEndTest, AQueuedRequestIsServedLater) {
  Pack pack = PackOf(1);
  SlotHolder holder("127.0.0.5");
  holder.Take(3);
  holder.Take(1);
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
TEST_F(XDCCEndToEndTest, JobsThatCannotBeServedGetTheirCodes) {
  setenv("PELLOMIRA_XDCC_OFFER_TIMEOUT_SECONDS", "6", 1);
  Pack offered = PackOf(3);
  EnqueuePack("registered-only", 1, "01-small.bin", 1, "#regonly");
  EnqueuePack("no-such-pack", 99, "missing.bin");
  EnqueuePack("other-name", 3, "expected-name.txt");
  StartClient();

  // A channel only identified users may join, and no NickServ account for the network.
  Json regonly = FirstResult("registered-only");
  EXPECT_EQ(JsonString(regonly, "status"), "FAILED");
  EXPECT_EQ(JsonString(regonly, "error"), "irc_registered_nick_required");
  EXPECT_EQ(JsonString(regonly["data"], "reason"), "IRC_AUTH_REQUIRED");
  EXPECT_EQ(JsonString(regonly["data"], "network"), "127.0.0.1");
  EXPECT_TRUE(JsonString(regonly["data"], "message").ends_with("; network=127.0.0.1"))
      << WriteJson(regonly);

  Json missing = FirstResult("no-such-pack");
  EXPECT_EQ(JsonString(missing, "status"), "FAILED");
  EXPECT_EQ(JsonString(missing, "error"), "irc_dcc_offer_timeout");
  EXPECT_EQ(missing["data"], Json({{"bot", Bed()->Env("BOT_NICK")},
                                   {"channel", "#open"},
                                   {"dedupe_key", "no-such-pack"},
                                   {"network", "127.0.0.1"},
                                   {"reason", "IRC_DCC_OFFER_TIMEOUT"}}));

  Json mismatch = FirstResult("other-name");
  EXPECT_EQ(JsonString(mismatch, "status"), "NOT_FOUND_YET");
  EXPECT_EQ(JsonString(mismatch, "error"), "filename_mismatch");
  EXPECT_EQ(mismatch["data"], Json({{"dedupe_key", "other-name"},
                                    {"expected", "expected-name.txt"},
                                    {"offered", offered.name}}));
  StopClient();
}

// The network's SASL account is refused: the report names the network whose settings to fix.
TEST_F(XDCCEndToEndTest, ARefusedSASLLoginNamesTheNetwork) {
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
TEST_F(XDCCEndToEndTest, ALoopbackOfferIsRefusedUnlessAllowed) {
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

}  // namespace
}  // namespace pellomira::testing
