/*
 * Keeps the IRC connection served on its own thread while a DCC transfer runs: it answers PINGs,
 * passes other lines to an observer and watches for the loss of required channels. A loss closes
 * the data connection, which ends the transfer, and the reason waits in result_ until Stop()
 * returns it. With no required channels, a lost IRC connection just ends the watch without an
 * error. Both connections are held by reference and must outlive the watch.
 */
#include "transfer/irc/channel_watch.h"

#include <memory>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "transfer/irc/line.h"

namespace pellomira::transfer {
namespace {

class ChannelWatch {
 public:
  ChannelWatch(const Context& ctx, IRCConn& irc, IRCConn& data, std::string nick,
               std::set<std::string> required, Duration slice, IRCLineObserver observe,
               Duration pong_timeout)
      : ctx_(ctx),
        irc_(irc),
        data_(data),
        nick_(std::move(nick)),
        required_(std::move(required)),
        slice_(slice),
        observe_(std::move(observe)),
        pong_timeout_(pong_timeout) {
    // Replaces the caller's context with a child, so Stop() can cancel the watch alone.
    std::tie(ctx_, cancel_) = WithCancel(ctx_);
  }
  void Run() {
    thread_ = std::thread([this] { result_ = Watch(); });
  }
  // Call it exactly once: joining a second time throws, and destroying the watch with its thread
  // unjoined terminates the program.
  Error Stop() {
    // Cancelled before the interrupt, so the woken read finds the context done and is not taken
    // for a lost connection.
    cancel_();
    irc_.InterruptRead();
    thread_.join();
    // Cleared only after the join; earlier, the watcher could miss the interrupt.
    irc_.ClearReadInterrupt();
    // The join makes this read of the thread's result free of a race.
    return result_;
  }

 private:
  // Records `err` as the reason the transfer ends: closing the data connection ends it.
  Error Lose(Error err) {
    data_.Close();
    return err;
  }
  Error Watch();

  Context ctx_;
  CancelFunc cancel_;
  IRCConn& irc_;
  IRCConn& data_;
  std::string nick_;
  std::set<std::string> required_;
  Duration slice_;
  IRCLineObserver observe_;
  Duration pong_timeout_;
  std::thread thread_;
  Error result_;
};

Error ChannelWatch::Watch() {
  while (!ctx_.Done()) {
    auto raw = irc_.ReadLine(SteadyClock::now() +
                             std::chrono::duration_cast<SteadyClock::duration>(slice_));
    if (!raw.ok()) {
      if (ctx_.Done()) return {};
      // A quiet slice is normal; it only gives the loop a chance to check the context.
      if (Is(raw.error(), kErrIOTimeout)) continue;
      if (required_.empty()) return {};
      return Lose(Wrapf(raw.error(), "irc_required_channel_lost: {}"));
    }
    std::string line = Trim(*raw);
    if (line.starts_with("PING ")) {
      // A server that stops reading must not hold the watcher, and with it the stop, for ever.
      if (Error err =
              WriteIRCLine(irc_, "PONG " + line.substr(5), SteadyClock::now() + pong_timeout_)) {
        if (ctx_.Done() || required_.empty()) return {};
        return Lose(Wrapf(err, "irc_required_channel_lost: pong_failed: {}"));
      }
      continue;
    }
    // Runs on the watcher's thread, and PINGs do not reach it.
    if (observe_) observe_(line);
    std::string command = ParseIRCLine(line).Command;
    if (command == "KICK" && KickedFromRequiredChannel(line, nick_, required_)) {
      Logf("IRC required channel kicked during DCC: {}", line);
      return Lose(Error::New("irc_required_channel_lost: kicked_from_prerequisite"));
    }
    if (command == "ERROR" && !required_.empty()) {
      return Lose(Error::New("irc_required_channel_lost: server_disconnected"));
    }
  }
  return {};
}

}  // namespace

std::set<std::string> RequiredChannelsForWatch(const XDCCOptions& o) {
  std::set<std::string> required;
  std::string bot_channel = ToLower(Trim(o.Channel));
  for (const std::string& c : o.PrerequisiteChannels) {
    std::string name = ToLower(Trim(c));
    // The bot's own channel does not count as a prerequisite by itself. With Channel "#Bot", the
    // list {"#bot"} gives an empty set, while {"#bot", "#lobby"} gives both.
    if (!name.empty() && name != bot_channel) required.insert(name);
  }
  if (!required.empty() && !bot_channel.empty()) required.insert(bot_channel);
  return required;
}

bool KickedFromRequiredChannel(std::string_view line, std::string_view nick,
                               const std::set<std::string>& required) {
  std::vector<std::string> words = Fields(line);
  // Written as i + 2 because size() - 2 would wrap around for lines of fewer than two words.
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    if (EqualFold(words[i], "KICK") && EqualFold(words[i + 2], nick)) {
      // In ":op KICK #Lobby nick", the channel follows KICK and the nick comes next. The set holds
      // lower-case names, hence ToLower.
      return required.contains(ToLower(words[i + 1]));
    }
  }
  return false;
}

StopDCCIRCWatch StartDCCIRCWatch(const Context& ctx, IRCConn& irc, IRCConn& data, std::string nick,
                                 std::set<std::string> required, Duration slice,
                                 IRCLineObserver observe, Duration pong_timeout) {
  auto watch = std::make_shared<ChannelWatch>(ctx, irc, data, std::move(nick), std::move(required),
                                              slice, std::move(observe), pong_timeout);
  watch->Run();
  // The callable shares ownership of the watch, whose thread uses a plain `this`.
  return [watch] { return watch->Stop(); };
}

}  // namespace pellomira::transfer
