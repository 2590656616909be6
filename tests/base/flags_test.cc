/*
 * Tests command-line parsing through one helper that registers four flags, each bound to a field
 * of Parsed. The fields' initial values double as the defaults, parsing overwrites them in place,
 * and the help text shows them. Parsing ends at the first argument that is not a flag, and the
 * remainder is returned by Args.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace pellomira {
namespace {

struct Parsed {
  std::string config = "client.json";
  bool headless = false;
  int max = 1;
  std::chrono::nanoseconds hb = std::chrono::seconds(30);
};

// The flag set writes through pointers into p, so p must outlive the parsing. The set is handed
// out even when parsing failed, and it replaces the caller's one including its name, which is why
// the usage text says pellomira and not x.
Error ParseInto(Parsed& p, const std::vector<std::string>& args, FlagSet* out = nullptr) {
  FlagSet fs("pellomira");
  fs.String(&p.config, "config", "path of the configuration file");
  fs.Bool(&p.headless, "headless", "run without web interface");
  fs.Int(&p.max, "max-concurrent", "parallel downloads");
  fs.Duration(&p.hb, "heartbeat-interval", "heartbeat interval");
  Error err = fs.Parse(args);
  if (out) *out = fs;
  return err;
}

TEST(FlagsTest, OneOrTwoDashesAndValues) {
  Parsed p;
  FlagSet fs("x");
  // Covers both value forms, "--config a.json" and "-max-concurrent=3", and a boolean that takes
  // no separate argument.
  ASSERT_TRUE(ParseInto(p,
                        {"--config", "a.json", "-headless", "-max-concurrent=3",
                         "--heartbeat-interval=1m", "rest", "-headless=false"},
                        &fs)
                  .ok());
  EXPECT_EQ(p.config, "a.json");
  EXPECT_TRUE(p.headless);  // parsing stopped at "rest"
  EXPECT_EQ(p.max, 3);
  EXPECT_EQ(p.hb, std::chrono::minutes(1));
  EXPECT_TRUE(fs.WasSet("config"));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-headless=false"}));
}

TEST(FlagsTest, ErrorsReadLikeGo) {
  // "-config" fails because nothing follows it, and "---x" because two dashes are the maximum.
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-max-concurrent", "x"}, "invalid value \"x\" for flag -max-concurrent: parse error"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Parsed p;
    EXPECT_EQ(ParseInto(p, c.args).message(), c.want);
  }
  Parsed p;
  // Help needs no registration: neither -h nor --help is defined by ParseInto.
  EXPECT_TRUE(Is(ParseInto(p, {"-h"}), kErrHelp));
  EXPECT_TRUE(Is(ParseInto(p, {"--help"}), kErrHelp));
}

TEST(FlagsTest, UsageShowsDefaults) {
  Parsed p;
  FlagSet fs("x");
  ASSERT_TRUE(ParseInto(p, {}, &fs).ok());
  // The list is sorted by name, not by registration: heartbeat-interval was registered last but
  // precedes max-concurrent. A false boolean shows neither a type nor a default.
  EXPECT_EQ(fs.Usage(),
            "Usage of pellomira:\n"
            "  -config string\n    \tpath of the configuration file (default \"client.json\")\n"
            "  -headless\n    \trun without web interface\n"
            "  -heartbeat-interval duration\n    \theartbeat interval (default 30s)\n"
            "  -max-concurrent int\n    \tparallel downloads (default 1)\n");
}

}  // namespace
}  // namespace pellomira
