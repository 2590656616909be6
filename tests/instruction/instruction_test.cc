/*
 * Checks how a download instruction becomes a ParsedInstruction, or with which exact message it is
 * refused. Three builders supply instructions that parse as they stand, one per kind of request: a
 * URL, a numbered pack from an IRC bot, and a command sent to a channel. Most tests build one,
 * change a field or two and pass it through Parse, so that a refusal can be put down to that
 * change. Where a row breaks two rules, its message also fixes the order of the checks. Some
 * validators are called directly as well, without an instruction around them.
 */
#include "instruction/instruction.h"

#include <gtest/gtest.h>

#include <functional>

namespace pellomira::instruction {
namespace {

using Mutation = std::function<void(api::DownloadInstruction&)>;

const std::string kSourceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Base64 writes 32 bytes, 256 bits, as 43 characters of 6 bits plus one "=", 44 characters in all.
const std::string kPin = std::string(43, 'A') + "=";  // 32 zero bytes

// DownloadMethod stays unset: in single mode even a blank " " there is refused.
api::DownloadInstruction Single() {
  api::DownloadInstruction in;
  in.Mode = "single";
  in.VideoURL = "https://files.example.test/a.mkv";
  in.Output = api::InstructionOutput{"movies", "a.mkv", ""};
  return in;
}

api::DownloadInstruction Numeric() {
  api::DownloadInstruction in;
  in.Mode = "xdcc";
  // The IRC part is optional, so it has to be created before its fields can be set.
  in.IRC = api::IRCXDCCInfo{};
  in.IRC->Host = "irc.example.test";
  in.IRC->Port = 6697;
  in.IRC->TLS = true;
  in.IRC->Channel = "#Movies";
  in.IRC->Bot = "Bot";
  in.IRC->Package = 7;
  in.Output = api::InstructionOutput{"movies", "Some.Movie.mkv", ""};
  return in;
}

// Keeps the channel "#Movies" from Numeric, while the target is "#movies" and the command says
// "!Bot" to a bot named "bot". This baseline therefore parses only if channel and nick are
// compared without regard to case.
api::DownloadInstruction Command() {
  api::DownloadInstruction in = Numeric();
  in.DownloadMethod = "irc_command";
  in.SourceID = kSourceID;
  // Null means that there is no pack. Neither 0 nor "" would do here, since both are refused as
  // carrying a pack number.
  in.IRC->Package = nullptr;
  in.IRC->Bot = "bot";
  in.IRC->Filename = "Some.Movie.mkv";
  in.IRC->CommandTargetKind = "channel";
  in.IRC->CommandTarget = "#movies";
  in.IRC->DownloadCommand = "!Bot Some.Movie.mkv";
  return in;
}

// The path is the download directory that fills in for a blank output directory; nullopt passes
// none.
Result<ParsedInstruction> Parse(const api::DownloadInstruction& in,
                                std::optional<std::string> path = std::nullopt) {
  return ParseDownloadInstruction(in, path);
}

// The base is a function rather than a ready instruction, so each row changes a fresh one and
// nothing leaks into the next row. The error is the whole message, compared exactly.
struct RefusalCase {
  std::string name;
  api::DownloadInstruction (*base)();
  Mutation mutate;
  std::string error;
};

void ExpectRefusals(const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    api::DownloadInstruction in = c.base();
    c.mutate(in);
    auto p = Parse(in);
    // ASSERT returns from this helper alone: a row that is accepted ends its table, but the
    // calling test goes on. A differing message is only an EXPECT, so the rows after it still run.
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
  }
}

TEST(ParseDownloadInstructionTest, SingleMode) {
  auto p = Parse(Single());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Mode, "single");
  EXPECT_FALSE(p->IRC);

  api::DownloadInstruction in = Single();
  // A blank mode is read as "single".
  in.Mode = "  ";
  in.VideoURL = "  https://x/a  ";
  // The directory is blank, so the trimmed download path "shows/s01" takes its place. The video
  // and subtitle names are trimmed separately.
  in.Output = api::InstructionOutput{"  ", " a.mkv ", " a.srt "};
  in.DedupeKey = " key ";
  in.Provider = " prov ";
  in.CandidateID = " cand ";
  in.WebsiteURL = " https://site ";
  in.ExpectedSize = 1234;
  in.Quality = api::QualityInfo{"1080p", "best"};
  p = Parse(in, std::string("  shows/s01  "));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->Mode, "single");
  EXPECT_EQ(p->VideoURL, "https://x/a");
  EXPECT_EQ(p->Output, (InstructionOutput{"shows/s01", "a.mkv", "a.srt"}));
  EXPECT_EQ(p->DedupeKey, "key");
  EXPECT_EQ(p->Provider, "prov");
  EXPECT_EQ(p->CandidateID, "cand");
  EXPECT_EQ(p->WebsiteURL, "https://site");
  EXPECT_EQ(p->ExpectedSize, 1234);
  EXPECT_EQ(p->Quality.Selected, "1080p");
  // An output directory of its own wins over the download path.
  p = Parse(Single(), std::string("elsewhere"));
  EXPECT_EQ(p->Output.Dir, "movies");

  // Mode is trimmed before it is compared and quoted, so " torrent " is reported as "torrent", but
  // its case counts and "XDCC" is unsupported. The method is stricter: a blank mode passes, a
  // blank method does not.
  ExpectRefusals({
      {"no output", Single, [](auto& i) { i.Output.reset(); }, "missing output.filename_video"},
      {"blank file name", Single, [](auto& i) { i.Output->FilenameVideo = " "; },
       "missing output.filename_video"},
      {"unknown mode without name", Single,
       [](auto& i) {
         // Mode and output are both unusable here and the message names the output, so the file
         // name is checked before the mode.
         i.Mode = "torrent";
         i.Output.reset();
       },
       "missing output.filename_video"},
      {"http method", Single, [](auto& i) { i.DownloadMethod = "http"; },
       "invalid http download_method"},
      {"blank method", Single, [](auto& i) { i.DownloadMethod = " "; },
       "invalid http download_method"},
      {"no url", Single, [](auto& i) { i.VideoURL = "   "; }, "missing instruction.video_url"},
      {"capital mode", Single, [](auto& i) { i.Mode = "XDCC"; },
       "unsupported instruction.mode: XDCC"},
      {"unknown mode", Single, [](auto& i) { i.Mode = " torrent "; },
       "unsupported instruction.mode: torrent"},
  });
}

TEST(ParseDownloadInstructionTest, NumericXDCCPlan) {
  api::DownloadInstruction in = Numeric();
  in.IRC->Host = " irc.example.test ";
  in.IRC->Filename = "  ";
  // A network address given beside a host does not replace it: host and port keep their own
  // values, and the address is carried along trimmed.
  in.IRC->Network = " ircs://fallback ";
  in.IRC->TLSVerification = "pinned";
  in.IRC->TLSSPKIPinSHA256 = kPin;
  // Duplicates are found without regard to case and the first spelling stays, so "#a" gives way to
  // "#A". The download channel "#B" is already listed as "#b" and is not added again, which leaves
  // "#A", "#c", "#b" in the order received.
  in.IRC->PrerequisiteChannels = {"#A", "#a", "#c", "#b"};
  in.IRC->Channel = " #B ";
  auto p = Parse(in);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->IRC);
  const IRCInstruction& irc = *p->IRC;
  EXPECT_EQ(irc.Host, "irc.example.test");
  EXPECT_EQ(irc.Port, 6697);
  EXPECT_TRUE(irc.TLS);
  EXPECT_EQ(irc.Channel, "#B");
  EXPECT_EQ(irc.Bot, "Bot");
  EXPECT_EQ(irc.Package, 7);
  EXPECT_EQ(irc.Filename, "Some.Movie.mkv");  // blank irc.filename falls back
  EXPECT_EQ(irc.DownloadMethod, "xdcc_numeric");
  EXPECT_EQ(irc.Network, "ircs://fallback");
  EXPECT_EQ(irc.TLSSPKIPinSHA256, kPin);
  EXPECT_EQ(irc.PrerequisiteChannels, (std::vector<std::string>{"#A", "#c", "#b"}));

  in.IRC->Filename = "  spaced.mkv ";
  // The channel is still " #B " from above. This list lacks it, so it is appended, trimmed, after
  // the prerequisites.
  in.IRC->PrerequisiteChannels = {"#x"};
  p = Parse(in);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->IRC->Filename, "  spaced.mkv ");  // kept as received
  EXPECT_EQ(p->IRC->PrerequisiteChannels, (std::vector<std::string>{"#x", "#B"}));

  // Legacy network address instead of a host.
  in = Numeric();
  in.IRC->Host = "";
  // Beside a host, port 0 is refused as missing. Here the network address supplies the endpoint,
  // so an empty host and port 0 pass.
  in.IRC->Port = 0;
  in.IRC->Network = "irc://irc.example.test:6667";
  EXPECT_TRUE(Parse(in).ok());
}

TEST(ParseDownloadInstructionTest, PackNumbers) {
  struct Case {
    Json value;
    std::string error;  // empty: pack 7
  };
  // Text and numbers both work as long as they come to a whole 7: " 7 " and 7.0 pass, "7x" and 7.5
  // do not. Null and blank text count as missing, whereas 0 is present but invalid. The 20-digit
  // text does not fit in 64 bits, nor does 1e300, so both must be refused instead of wrapping to
  // some other pack.
  const std::vector<Case> cases = {
      {"7", ""},
      {" 7 ", ""},
      {7, ""},
      {7.0, ""},
      {7u, ""},
      {nullptr, "missing irc.package"},
      {"", "missing irc.package"},
      {"  ", "missing irc.package"},
      {0, "invalid irc.package"},
      {-3, "invalid irc.package"},
      {"0", "invalid irc.package"},
      {"-7", "invalid irc.package"},
      {"7x", "invalid irc.package"},
      {"99999999999999999999", "invalid irc.package"},
      {7.5, "invalid irc.package"},
      {0.0, "invalid irc.package"},
      {-7.0, "invalid irc.package"},
      {1e300, "invalid irc.package"},
      {true, "invalid irc.package"},
      {Json::array({7}), "invalid irc.package"},
      {Json::object({{"n", 7}}), "invalid irc.package"},
  };
  for (const Case& c : cases) {
    api::DownloadInstruction in = Numeric();
    in.IRC->Package = c.value;
    auto p = Parse(in);
    if (c.error.empty()) {
      ASSERT_TRUE(p.ok()) << c.value.dump() << ": " << p.error().message();
      EXPECT_EQ(p->IRC->Package, 7) << c.value.dump();
    } else {
      ASSERT_FALSE(p.ok()) << c.value.dump();
      EXPECT_EQ(p.error().message(), c.error) << c.value.dump();
    }
  }
}

TEST(ParseDownloadInstructionTest, XDCCRefusals) {
  // One "#" and 80 letters make 81 bytes, the longest channel name accepted; the row that adds a
  // letter, 82 bytes, is refused.
  const std::string ch81 = "#" + std::string(80, 'c');
  // The 13 prerequisites are all "#a" and would shrink to one once duplicates are dropped. They
  // are still too many, so the limit of 12 applies to the list as received. The method is trimmed
  // but not lowercased, which is why XDCC_NUMERIC is unsupported.
  ExpectRefusals({
      {"no irc", Numeric, [](auto& i) { i.IRC.reset(); }, "missing instruction.irc"},
      {"no file name", Numeric, [](auto& i) { i.Output.reset(); }, "missing output.filename_video"},
      {"no channel", Numeric, [](auto& i) { i.IRC->Channel = " "; }, "missing irc.channel"},
      {"no bot", Numeric, [](auto& i) { i.IRC->Bot = ""; }, "missing irc.bot"},
      {"unknown method", Numeric, [](auto& i) { i.DownloadMethod = " XDCC_NUMERIC "; },
       "unsupported irc download_method: XDCC_NUMERIC"},
      {"13 prerequisites", Numeric,
       [](auto& i) { i.IRC->PrerequisiteChannels = std::vector<std::string>(13, "#a"); },
       "too many prerequisite channels"},
      {"blank prerequisite", Numeric,
       [](auto& i) {
         // A blank entry is refused, not skipped, even when a duplicate comes before it and a
         // valid name after it.
         i.IRC->PrerequisiteChannels = {"#A", "#a", " ", "#b"};
       },
       "invalid prerequisite channel"},
      {"prerequisite with space", Numeric, [](auto& i) { i.IRC->PrerequisiteChannels = {"#a b"}; },
       "invalid prerequisite channel"},
      {"prerequisite with comma", Numeric, [](auto& i) { i.IRC->PrerequisiteChannels = {"#a,#b"}; },
       "invalid prerequisite channel"},
      {"prerequisite with line feed", Numeric,
       [](auto& i) { i.IRC->PrerequisiteChannels = {"#a\nJOIN #b"}; },
       "invalid prerequisite channel"},
      {"prerequisite without #", Numeric, [](auto& i) { i.IRC->PrerequisiteChannels = {"a"}; },
       "invalid prerequisite channel"},
      {"82-byte prerequisite", Numeric,
       [&](auto& i) { i.IRC->PrerequisiteChannels = {ch81 + "c"}; },
       "invalid prerequisite channel"},
      {"host without port", Numeric, [](auto& i) { i.IRC->Port = 0; }, "missing irc.port"},
      {"no host, no network", Numeric,
       [](auto& i) {
         // A network of spaces counts as none, so nothing is left to fall back on; the port that
         // is still set does not help.
         i.IRC->Host = " ";
         i.IRC->Network = " ";
       },
       "missing irc.host and no legacy network fallback"},
      // The numeric request puts channel and bot on IRC lines: nothing may end or split them.
      {"channel injects a line", Numeric,
       [](auto& i) { i.IRC->Channel = "#movies\r\nPRIVMSG NickServ :DROP"; },
       "invalid irc.channel"},
      {"channel list", Numeric, [](auto& i) { i.IRC->Channel = "#a,#b"; }, "invalid irc.channel"},
      {"bot injects a line", Numeric, [](auto& i) { i.IRC->Bot = "Bot\r\nQUIT :bye"; },
       "invalid irc.bot"},
      {"two bots", Numeric, [](auto& i) { i.IRC->Bot = "Bot,Other"; }, "invalid irc.bot"},
      {"bot with space", Numeric, [](auto& i) { i.IRC->Bot = "Bot :XDCC SEND 9"; },
       "invalid irc.bot"},
  });
  api::DownloadInstruction in = Numeric();
  // Meets both limits at once: 12 entries of 81 bytes each.
  in.IRC->PrerequisiteChannels = std::vector<std::string>(12, ch81);
  EXPECT_TRUE(Parse(in).ok());
  // Parse takes single mode down the URL path, so the plan builder's own check of the mode is
  // reached by calling it directly.
  in.Mode = "single";
  auto plan = BuildIRCXDCCPlan(in, std::nullopt);
  EXPECT_EQ(plan.error().message(), "instruction.mode is not xdcc");
}

TEST(ParseDownloadInstructionTest, TLSPolicy) {
  struct Case {
    bool tls;
    std::string mode;
    std::string pin;
    std::string error;
  };
  // The 43 characters carry 258 bits for 256 bits of data, so the last two bits must be zero. "E"
  // is 4, binary 000100, and fits; "B" is 1, binary 000001, and leaves a stray bit, so the same
  // bytes would have a second spelling.
  const std::string kPinE = std::string(42, 'A') + "E=";
  // Without TLS only a blank or "strict" mode passes. A pin is required with "pinned" and refused
  // with the other modes. Mode and pin are compared as received: " strict", "Strict" and a pin
  // with a leading space all fail, although other fields of the instruction are trimmed.
  const std::vector<Case> cases = {
      {false, "", "", ""},
      {false, "strict", "", ""},
      {true, "unverified", "", ""},
      {true, "pinned", kPin, ""},
      {true, "pinned", kPinE, ""},
      {false, "pinned", kPin, "irc_tls_policy_requires_tls"},
      {false, "unverified", "", "irc_tls_policy_requires_tls"},
      {true, "pinned", kPin.substr(0, 43), "irc_tls_invalid_spki_pin"},             // no padding
      {true, "pinned", std::string(42, 'A') + "B=", "irc_tls_invalid_spki_pin"},    // not canonical
      {true, "pinned", std::string(40, 'A') + "AA==", "irc_tls_invalid_spki_pin"},  // 31 bytes
      {true, "pinned", std::string(42, 'A') + "*=", "irc_tls_invalid_spki_pin"},
      {true, "pinned", " " + kPin, "irc_tls_invalid_spki_pin"},
      {true, "pinned", "", "irc_tls_invalid_spki_pin"},
      {true, "strict", kPin, "irc_tls_unexpected_pin"},
      {true, "", kPin, "irc_tls_unexpected_pin"},
      {true, "unverified", kPin, "irc_tls_unexpected_pin"},
      {true, "Strict", "", "irc_tls_unknown_verification_mode"},
      {true, " strict", "", "irc_tls_unknown_verification_mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.pin);
    // An accepted policy yields an empty message, so one comparison serves both outcomes. The same
    // row then goes through Parse, which must report the identical text.
    Error err = ValidateIRCTLSPolicy(c.tls, c.mode, c.pin);
    EXPECT_EQ(err.message(), c.error);
    api::DownloadInstruction in = Numeric();
    in.IRC->TLS = c.tls;
    in.IRC->TLSVerification = c.mode;
    in.IRC->TLSSPKIPinSHA256 = c.pin;
    auto p = Parse(in);
    EXPECT_EQ(p.ok() ? "" : p.error().message(), c.error);
  }
}

TEST(ParseDownloadInstructionTest, IRCCommandAccepted) {
  auto p = Parse(Command());
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->IRC->DownloadMethod, "irc_command");
  // A command has no pack, and the plan shows that as 0, a number that a numeric request cannot
  // have.
  EXPECT_EQ(p->IRC->Package, 0);
  EXPECT_EQ(p->IRC->SourceID, kSourceID);
  // Command and target keep the spelling received; they are matched without regard to case but not
  // rewritten to the bot's or the channel's spelling.
  EXPECT_EQ(p->IRC->DownloadCommand, "!Bot Some.Movie.mkv");
  EXPECT_EQ(p->IRC->CommandTarget, "#movies");

  struct Case {
    std::string name;
    Mutation mutate;
  };
  const std::vector<Case> accepted = {
      {"upper-case source id",
       [](auto& i) { i.SourceID = "0F8FAD5B-D9CB-469F-A165-70867728950E"; }},
      {"file name with one leading space",
       [](auto& i) {
         // The name itself begins with a space, so the command holds two: the separator and the
         // first character of the name. With the plain name the same command is refused.
         i.IRC->Filename = " Some.Movie.mkv";
         i.IRC->DownloadCommand = "!bot  Some.Movie.mkv";
       }},
      {"file name falls back to the output name",
       [](auto& i) {
         // With no IRC file name the output name takes over, and the command has to ask for that
         // one.
         i.IRC->Filename = "";
         i.Output->FilenameVideo = "Other.mkv";
         i.IRC->DownloadCommand = "!BOT Other.mkv";
       }},
      {"directory with backslashes", [](auto& i) { i.Output->Dir = "a\\b\\c"; }},
      {"no directory", [](auto& i) { i.Output->Dir = ""; }},
      {"bot nick specials",
       [](auto& i) {
         // Only the letters change case between nick and command; the brackets and other marks are
         // the same on both sides.
         i.IRC->Bot = "b[o]t{x}|^-_`9";
         i.IRC->DownloadCommand = "!B[O]T{X}|^-_`9 Some.Movie.mkv";
       }},
      {"255-byte file name",
       [](auto& i) {
         // The longest file name accepted; 256 bytes are refused.
         i.IRC->Filename = std::string(255, 'f');
         i.IRC->DownloadCommand = "!bot " + std::string(255, 'f');
       }},
  };
  for (const Case& c : accepted) {
    api::DownloadInstruction in = Command();
    c.mutate(in);
    auto r = Parse(in);
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
  }
}

TEST(ParseDownloadInstructionTest, IRCCommandCanOnlyAskTheSelectedBotForTheSelectedFile) {
  // The command has to be "!", the nick, one space and the file name, with nothing after it. The
  // case of the nick is ignored, that of the file name is not: "!bot some.movie.mkv" fails.
  const std::string kShape = "irc_command must match selected bot and filename";
  // Control bytes, broken UTF-8 and excess length are found before the shape is compared: "!bot "
  // and 508 letters, 513 bytes, also name another file, yet get this message. A backslash followed
  // by "r" is ordinary text and fails on shape instead.
  const std::string kCommand = "invalid irc_command command";
  // Covers source id, host, port, nick and channel. The source id is not trimmed, so a leading
  // space or a trailing line feed is enough to refuse it.
  const std::string kSource = "invalid irc_command source";
  // Most rows with this message leave the command asking for Some.Movie.mkv, so the file name is
  // judged before it is compared with the command.
  const std::string kFile = "invalid irc_command filename";
  // The kind must be exactly "channel" in lower case, and the target must be the instruction's own
  // channel.
  const std::string kTarget = "unsupported irc_command target";
  // The text is a std::string so that a NUL inside it survives. The NUL row gives its length, 5 +
  // 14 + 1 + 4 = 24, because a plain literal would end at the NUL and leave a valid command.
  auto cmd = [](std::string text) {
    return [text](api::DownloadInstruction& i) { i.IRC->DownloadCommand = text; };
  };
  // In the CTCP row the literal is split after \x01, since D and C are hex digits and would be
  // read as part of the escape. In the output rows a backslash separates directories just as a
  // slash does: "a\..\..\etc" goes down one level and up two, and so leaves the output root.
  ExpectRefusals({
      // Another nick.
      {"other bot", Command, cmd("!Other Some.Movie.mkv"), kShape},
      {"longer nick", Command, cmd("!bots Some.Movie.mkv"), kShape},
      {"shorter nick", Command, cmd("!bo Some.Movie.mkv"), kShape},
      {"no bang", Command, cmd("bot Some.Movie.mkv"), kShape},
      {"xdcc verb", Command, cmd("/msg bot xdcc send 1"), kShape},
      {"empty nick", Command, cmd("! Some.Movie.mkv"), kShape},
      {"nothing", Command, cmd(""), kShape},
      {"nick only", Command, cmd("!bot"), kShape},
      // A second IRC command.
      {"CR LF", Command, cmd("!bot Some.Movie.mkv\r\nPRIVMSG NickServ :DROP"), kCommand},
      {"bare LF", Command, cmd("!bot Some.Movie.mkv\nQUIT"), kCommand},
      {"bare CR", Command, cmd("!bot Some.Movie.mkv\rQUIT"), kCommand},
      {"NUL", Command, cmd(std::string("!bot Some.Movie.mkv\0QUIT", 24)), kCommand},
      {"DEL", Command, cmd("!bot Some.Movie.mkv\x7f"), kCommand},
      {"CTCP byte", Command,
       cmd("\x01"
           "DCC SEND x\x01"),
       kCommand},
      {"escaped CR LF text", Command, cmd("!bot Some.Movie.mkv\\r\\nQUIT"), kShape},
      {"colon trick", Command, cmd(":bot!u@h PRIVMSG #movies :!bot Some.Movie.mkv"), kShape},
      {"colon before file", Command, cmd("!bot :Some.Movie.mkv"), kShape},
      {"too long", Command, cmd("!bot " + std::string(508, 'x')), kCommand},
      {"broken UTF-8", Command, cmd("!bot Some.Movie.mkv\xff"), kCommand},
      // Another file.
      {"other file", Command, cmd("!bot Other.mkv"), kShape},
      {"file plus words", Command, cmd("!bot Some.Movie.mkv please"), kShape},
      {"two spaces", Command, cmd("!bot  Some.Movie.mkv"), kShape},
      {"trailing space", Command, cmd("!bot Some.Movie.mkv "), kShape},
      {"case of file", Command, cmd("!bot some.movie.mkv"), kShape},
      // Another target.
      {"to a nick", Command, [](auto& i) { i.IRC->CommandTargetKind = "nick"; }, kTarget},
      {"kind in capitals", Command, [](auto& i) { i.IRC->CommandTargetKind = "Channel"; }, kTarget},
      {"other channel", Command, [](auto& i) { i.IRC->CommandTarget = "#other"; }, kTarget},
      {"target is the bot", Command, [](auto& i) { i.IRC->CommandTarget = "bot"; }, kTarget},
      {"target injects", Command, [](auto& i) { i.IRC->CommandTarget = "#movies\r\nQUIT"; },
       kTarget},
      {"target with list", Command, [](auto& i) { i.IRC->CommandTarget = "#movies,NickServ"; },
       kTarget},
      // The source itself.
      {"pack number", Command, [](auto& i) { i.IRC->Package = 0; },
       "irc_command cannot carry pack number"},
      {"pack text", Command, [](auto& i) { i.IRC->Package = ""; },
       "irc_command cannot carry pack number"},
      {"source id missing", Command, [](auto& i) { i.SourceID = ""; }, kSource},
      {"source id padded", Command, [](auto& i) { i.SourceID = " " + kSourceID; }, kSource},
      {"source id not a uuid", Command,
       [](auto& i) { i.SourceID = "0f8fad5b-d9cb-469f-a165-70867728950g"; }, kSource},
      {"source id with new line", Command, [](auto& i) { i.SourceID = kSourceID + "\n"; }, kSource},
      {"host with space", Command, [](auto& i) { i.IRC->Host = "irc.example.test x"; }, kSource},
      {"host with tab", Command, [](auto& i) { i.IRC->Host = "irc\t.test"; }, kSource},
      {"no host", Command,
       [](auto& i) {
         // Unlike a numeric request, a command does not take a network address in place of the
         // host.
         i.IRC->Host = "";
         i.IRC->Network = "irc://x";
       },
       kSource},
      {"port 0", Command, [](auto& i) { i.IRC->Port = 0; }, kSource},
      {"port too large", Command, [](auto& i) { i.IRC->Port = 65536; }, kSource},
      {"nick starts with digit", Command,
       [](auto& i) {
         // The command is changed along with the nick so that the two still match and only the
         // rule for nicks can refuse the row.
         i.IRC->Bot = "1bot";
         i.IRC->DownloadCommand = "!1bot Some.Movie.mkv";
       },
       kSource},
      {"nick with colon", Command,
       [](auto& i) {
         i.IRC->Bot = "b:t";
         i.IRC->DownloadCommand = "!b:t Some.Movie.mkv";
       },
       kSource},
      {"nick too long", Command,
       [](auto& i) {
         // At 31 characters the nick is over the length limit.
         i.IRC->Bot = std::string(31, 'b');
         i.IRC->DownloadCommand = "!" + std::string(31, 'b') + " Some.Movie.mkv";
       },
       kSource},
      {"channel with comma", Command,
       [](auto& i) {
         // Channel and target change together; otherwise the target would differ from the channel,
         // which is a reason for refusal of its own.
         i.IRC->Channel = "#movies,#x";
         i.IRC->CommandTarget = "#movies,#x";
       },
       kSource},
      {"channel without #", Command,
       [](auto& i) {
         i.IRC->Channel = "movies";
         i.IRC->CommandTarget = "movies";
       },
       kSource},
      // The file name the bot is asked for.
      {"file with slash", Command,
       [](auto& i) {
         // The command asks for this same name, so a matching command does not excuse a path
         // separator.
         i.IRC->Filename = "../x";
         i.IRC->DownloadCommand = "!bot ../x";
       },
       kFile},
      {"file with backslash", Command, [](auto& i) { i.IRC->Filename = "a\\b"; }, kFile},
      {"file dot dot", Command, [](auto& i) { i.IRC->Filename = ".."; }, kFile},
      {"file 256 bytes", Command, [](auto& i) { i.IRC->Filename = std::string(256, 'f'); }, kFile},
      {"file broken UTF-8", Command, [](auto& i) { i.IRC->Filename = "a\xc3"; }, kFile},
      {"file with tab", Command, [](auto& i) { i.IRC->Filename = "a\tb"; }, kFile},
      {"file trailing space", Command, [](auto& i) { i.IRC->Filename = "Some.Movie.mkv "; }, kFile},
      {"file two leading spaces", Command, [](auto& i) { i.IRC->Filename = "  Some.Movie.mkv"; },
       kFile},
      // Where the file would be written.
      {"output name with colon", Command, [](auto& i) { i.Output->FilenameVideo = "C:x.mkv"; },
       "unsafe irc_command output filename"},
      {"output name with slash", Command, [](auto& i) { i.Output->FilenameVideo = "a/b.mkv"; },
       "unsafe irc_command output filename"},
      {"output name dot dot", Command, [](auto& i) { i.Output->FilenameVideo = ".."; },
       "unsafe irc_command output filename"},
      {"output dir escapes", Command, [](auto& i) { i.Output->Dir = "a/../../etc"; },
       "unsafe irc_command output directory"},
      {"output dir escapes with backslashes", Command,
       [](auto& i) { i.Output->Dir = "a\\..\\..\\etc"; }, "unsafe irc_command output directory"},
      {"output dir absolute", Command, [](auto& i) { i.Output->Dir = "/etc"; },
       "unsafe irc_command output directory"},
      {"output dir absolute backslash", Command, [](auto& i) { i.Output->Dir = "\\etc"; },
       "unsafe irc_command output directory"},
      {"output dir with drive", Command, [](auto& i) { i.Output->Dir = "C:\\x"; },
       "unsafe irc_command output directory"},
      {"output dir with control", Command, [](auto& i) { i.Output->Dir = "a\x7f"; },
       "unsafe irc_command output directory"},
  });
}

// EXPECT_FALSE has two meanings here: ValidIRCChannel is false for a bad name, while the Validate
// functions return an Error that is false when nothing is wrong.
TEST(ParseDownloadInstructionTest, DirectChecks) {
  EXPECT_TRUE(ValidIRCChannel("#" + std::string(80, 'x')));
  EXPECT_FALSE(ValidIRCChannel("#" + std::string(81, 'x')));
  EXPECT_FALSE(ValidIRCChannel(""));
  EXPECT_FALSE(ValidIRCChannel("#a\tb"));
  // A bare "#" passes: the rule asks for the prefix but for no character after it.
  EXPECT_TRUE(ValidIRCChannel("#"));
  // Re-checked just before a session: the same rules without the instruction around them.
  EXPECT_FALSE(
      ValidateIRCCommandSource(kSourceID, "h", 1, "#c", "bot", "f", "channel", "#C", "!bot f"));
  EXPECT_EQ(ValidateIRCCommandSource(kSourceID, "h", 1, "#c", "bot", "f", "channel", "#C", "!bot g")
                .message(),
            "irc_command must match selected bot and filename");
  EXPECT_FALSE(ValidateCommandOutput("", "a.mkv", "../../sub.srt"));  // subtitle not examined
}

TEST(ParseDownloadInstructionTest, WireValuesOfTheWrongTypeNeverBecomeAPlan) {
  // Each text is well-formed JSON with a single value of the wrong type, such as the port as
  // "6697" or the pack as true. Adjacent raw literals join into one text.
  const std::vector<std::string> texts = {
      R"({"mode":"xdcc","irc":"irc.example.test","output":{"filename_video":"a"}})",
      R"({"mode":"single","video_url":"https://x/a","output":["a.mkv"]})",
      R"({"mode":"single","video_url":"https://x/a","output":{"filename_video":7}})",
      R"({"mode":7,"video_url":"https://x/a","output":{"filename_video":"a"}})",
      R"({"mode":"xdcc","irc":{"host":"h","port":"6697","channel":"#c","bot":"b","package":1},)"
      R"("output":{"filename_video":"a"}})",
      R"({"mode":"xdcc","irc":{"host":"h","port":6697,"channel":"#c","bot":"b","package":true},)"
      R"("output":{"filename_video":"a"}})",
      R"({"mode":"xdcc","irc":{"host":"h","port":6697,"channel":"#c","bot":"b","package":1,)"
      R"("prerequisite_channels":"#x"},"output":{"filename_video":"a"}})",
  };
  for (const std::string& text : texts) {
    auto json = ParseJson(text);
    // A typing slip in the JSON must stop the test here, or it would pass for a refusal.
    ASSERT_TRUE(json.ok()) << text;
    auto wire = api::DownloadInstruction::FromJSON(*json);
    // Either layer may refuse. A pack of any JSON type can be held by the wire struct, so such a
    // value may only be caught by Parse.
    if (!wire.ok()) continue;  // refused while decoding
    auto p = Parse(*wire);
    EXPECT_FALSE(p.ok()) << text;
  }
}

TEST(RelativeOutputPathTest, Table) {
  struct Case {
    InstructionOutput out;
    std::string want;
  };
  // Directory and name are trimmed, joined and normalized: "a//b/./c" with "f" loses the empty and
  // "." parts and gives "a/b/c/f", and in "a/../b" the ".." cancels "a". Backslashes become
  // slashes in the name too, so "x\y.mkv" ends up in a directory x.
  const std::vector<Case> cases = {
      {{"", "a.mkv", ""}, "a.mkv"},       {{"  ", " a.mkv ", ""}, "a.mkv"},
      {{"", "x\\y.mkv", ""}, "x/y.mkv"},  {{"dir/", "a.mkv", ""}, "dir/a.mkv"},
      {{"a//b/./c", "f", ""}, "a/b/c/f"}, {{"a/../b", "f", ""}, "b/f"},
      {{"a\\b", "c", ""}, "a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelativeOutputPath(c.out), c.want) << c.out.Dir;
}

}  // namespace
}  // namespace pellomira::instruction
