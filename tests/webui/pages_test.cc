/*
 * Checks the web UI's form pages at two levels: form parsing, ApplyIRCSetupForm, SelectNetwork and
 * RenderIRCSetup are called directly, and the pages are then requested over HTTP from a server on
 * the loopback address. Both levels start from storedConfig, whose order and values are part of
 * many expectations. In the HTTP tests PagesTest owns the server and shares a PageService with it:
 * a test prepares that service, sends a request, then reads the reply and the recorded calls.
 * Several tests run their cases against one server, so state carries over unless the loop resets
 * it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/strings.h"
#include "minimal_service.h"
#include "webui/form.h"
#include "webui/irc_setup_page.h"
#include "webui/server.h"

namespace pellomira::webui {
namespace {

using config::IRCConfig;
using config::IRCNetwork;

// Parsing is all or nothing: one bad escape or a semicolon gives an error. For
// a=1&b=x+y%20z&a=2&flag both the plus and %20 turn into a blank, the two values of a are kept in
// order, and flag without an equals sign becomes a key with an empty value. The empty part between
// two ampersands adds no entry.
TEST(FormTest, Parse) {
  struct Case {
    std::string text;
    FormValues want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"a=1&b=x+y%20z&a=2&flag", {{"a", "1"}, {"a", "2"}, {"b", "x y z"}, {"flag", ""}}, ""},
      {"host=irc%2Eexample.net&&nick=", {{"host", "irc.example.net"}, {"nick", ""}}, ""},
      {"a=%zz", {}, R"(invalid URL escape "%zz")"},
      {"a=%4", {}, R"(invalid URL escape "%4")"},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    auto got = ParseForm(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // With one key twice FormValue returns the first value, and for a missing key an empty string.
  // Code that uses it alone therefore can't tell a field left out of the form from one sent blank.
  FormValues f{{"a", "1"}, {"a", "2"}};
  EXPECT_EQ(FormValue(f, "a"), "1");
  EXPECT_EQ(FormValue(f, "b"), "");
  EXPECT_EQ(QueryEscape("irc.example.net #x/ä"), "irc.example.net+%23x%2F%C3%A4");
}

// Nick and Username hold the same text, and the generated-nick cases depend on that: a user name
// equal to the nick is renamed with it. If only one of them is changed here, those expectations no
// longer fit.
IRCNetwork storedNetwork() {
  IRCNetwork n;
  n.Name = "Example";
  n.Host = "irc.example.net";
  n.Port = 6697;
  n.TLS = true;
  n.Nick = "amberRaven7";
  n.Username = "amberRaven7";
  n.Realname = "pellomira client";
  n.Channels = {"#books"};
  n.NickServ = {.RegistrationPending = true,
                .RequiresRegistration = true,
                .Enabled = true,
                .Password = "ns-secret",
                .Command = "IDENTIFY"};
  n.SASL = {.Enabled = true, .Username = "sasl-user", .Password = "sasl-secret"};
  return n;
}

IRCConfig storedConfig() {
  IRCConfig irc;
  irc.DefaultNick = "amberRaven7";
  irc.ReverseDCCPortMin = 40000;
  irc.ReverseDCCPortMax = 40010;
  irc.RegistrationEmail = "me@example.org";
  IRCNetwork other;
  other.Host = "irc.other.org";
  other.Nick = "otherNick";
  // The order matters: tests reach the example network as Networks[1], and SelectNetwork falls
  // back to the first entry, irc.other.org, when no host or an unknown one is asked for.
  irc.Networks = {other, storedNetwork()};
  return irc.WithDefaults();
}

// The identity form as the page posts it for the stored network, before the case's changes.
FormValues identityForm() {
  // No password and no SASL user name is posted here, as the page doesn't send those values out,
  // so their absence has to mean that the stored ones stay. Checkboxes work the other way round: a
  // box that is missing from the form counts as switched off.
  return {{"host", "irc.example.net"},
          {"name", "Example"},
          {"port", "6697"},
          {"tls", "1"},
          {"nick", "amberRaven7"},
          {"username", "amberRaven7"},
          {"realname", "pellomira client"},
          {"nickserv_enabled", "1"},
          {"nickserv_command", "IDENTIFY"},
          {"sasl_enabled", "1"},
          {"default_nick", "amberRaven7"},
          {"reverse_dcc_port_min", "40000"},
          {"reverse_dcc_port_max", "40010"}};
}

TEST(IRCSetupFormTest, CarryOverRules) {
  struct Case {
    std::string name;
    std::vector<std::string> drop;          // fields removed from the form
    FormValues set;                         // fields replaced or added
    std::function<void(IRCNetwork&)> want;  // changes to the stored network
  } cases[] = {
      {"unchanged form keeps everything", {}, {}, [](IRCNetwork&) {}},
      {"nick case change is the same nick",
       {"nick"},
       {{"nick", "AMBERRAVEN7"}},
       [](IRCNetwork& n) { n.Nick = "AMBERRAVEN7"; }},
      {"new nick without password needs registration",
       {"nick"},
       {{"nick", "otherName"}},
       [](IRCNetwork& n) {
         // The stored password belongs to the old nick, so it is dropped together with the pending
         // flag. Without a password the new nick can't identify, hence NickServ ends up off
         // although the posted form has nickserv_enabled set.
         n.Nick = "otherName";
         n.NickServ.Password.clear();
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = true;
         n.NickServ.Enabled = false;
       }},
      {"new nick with a new password is ready",
       {"nick"},
       {{"nick", "otherName"}, {"nickserv_password", "fresh-secret"}},
       [](IRCNetwork& n) {
         n.Nick = "otherName";
         n.NickServ.Password = "fresh-secret";
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = false;
       }},
      {"clear password clears the registration flags",
       {},
       {{"clear_nickserv_password", "1"}},
       [](IRCNetwork& n) {
         // The nick is unchanged here, so removing the password clears RequiresRegistration, where
         // a new nick without a password would set it. Enabled stays on, since its checkbox is
         // still in the form.
         n.NickServ.Password.clear();
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = false;
       }},
      {"clear wins over a typed password",
       {},
       {{"clear_nickserv_password", "1"}, {"nickserv_password", "typed"}},
       [](IRCNetwork& n) {
         n.NickServ.Password.clear();
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = false;
       }},
      {"generated nick renames a user name that followed the nick",
       {},
       {{"generate_nick", "1"}},
       [](IRCNetwork& n) {
         // The posted user name equals the posted nick, amberRaven7, so it follows to
         // solarOtter42. From there on the generated nick is treated like a typed new nick without
         // a password: secret dropped, registration required, NickServ off.
         n.Nick = n.Username = "solarOtter42";
         n.NickServ.Password.clear();
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = true;
         n.NickServ.Enabled = false;
       }},
      {"generated nick keeps an own user name",
       {"username"},
       {{"generate_nick", "1"}, {"username", "me"}},
       [](IRCNetwork& n) {
         n.Nick = "solarOtter42";
         n.Username = "me";
         n.NickServ.Password.clear();
         n.NickServ.RegistrationPending = false;
         n.NickServ.RequiresRegistration = true;
         n.NickServ.Enabled = false;
       }},
      {"port 0 with TLS", {"port"}, {{"port", "0"}}, [](IRCNetwork& n) { n.Port = 6697; }},
      {"port 0 without TLS",
       {"port", "tls"},
       {{"port", "0"}},
       [](IRCNetwork& n) {
         // Port 0 stands for the default port, and the TLS box decides which: 6697 with it, 6667
         // without. That is why this case drops tls as well as port.
         n.Port = 6667;
         n.TLS = false;
       }},
      {"unchecked boxes switch NickServ and SASL off",
       {"nickserv_enabled", "sasl_enabled"},
       {},
       [](IRCNetwork& n) { n.NickServ.Enabled = n.SASL.Enabled = false; }},
      {"SASL fields replace, clear boxes empty",
       {},
       {{"sasl_username", " new-user "}, {"clear_sasl_password", "1"}},
       [](IRCNetwork& n) {
         n.SASL.Username = "new-user";
         n.SASL.Password.clear();
       }},
      {"clear SASL user name",
       {},
       {{"clear_sasl_username", "1"}, {"sasl_password", "new-secret"}},
       [](IRCNetwork& n) {
         n.SASL.Username.clear();
         n.SASL.Password = "new-secret";
       }},
      {"host matched in any letter case, trimmed",
       {"host"},
       {{"host", " IRC.Example.NET "}},
       [](IRCNetwork& n) { n.Host = "IRC.Example.NET"; }},
  };
  for (const Case& c : cases) {
    FormValues form = identityForm();
    // Fields have to be dropped before the new ones go in. emplace adds a second entry instead of
    // replacing the first, and FormValue returns the first, so a case that set nick without
    // dropping it would still post amberRaven7.
    for (const std::string& k : c.drop) form.erase(k);
    for (const auto& [k, v] : c.set) form.emplace(k, v);
    IRCSetupChange got = ApplyIRCSetupForm(storedConfig(), form, [] { return "solarOtter42"; });
    IRCNetwork want = storedNetwork();
    c.want(want);
    IRCConfig want_cfg = storedConfig();
    want_cfg.Networks[1] = want;
    // storedConfig had its defaults filled in already, but storedNetwork is built without them. A
    // second pass brings the swapped-in network to the same form as the one ApplyIRCSetupForm
    // returns.
    want_cfg = want_cfg.WithDefaults();
    ASSERT_EQ(got.irc.Networks.size(), 2u) << c.name;
    EXPECT_EQ(got.irc.Networks[1], want_cfg.Networks[1]) << c.name;
    EXPECT_EQ(got.irc.Networks[0], want_cfg.Networks[0]) << c.name;
    EXPECT_EQ(got.host, Trim(FormValue(form, "host"))) << c.name;
  }
}

TEST(IRCSetupFormTest, NewHostAndGlobalOptions) {
  FormValues form{{"host", "irc.new.org"},
                  {"nick", "fresh"},
                  {"tls", "1"},
                  {"default_nick", " dflt "},
                  {"reverse_dcc_enabled", "1"},
                  {"reverse_dcc_port_min", "abc"},
                  {"reverse_dcc_port_max", "41000"}};
  IRCSetupChange got = ApplyIRCSetupForm(storedConfig(), form, [] { return "x"; });
  ASSERT_EQ(got.irc.Networks.size(), 3u);
  const IRCNetwork& n = got.irc.Networks[2];
  EXPECT_EQ(n.Host, "irc.new.org");
  EXPECT_EQ(n.Port, 6697);
  EXPECT_EQ(n.NickServ.Command, "IDENTIFY");
  // A nick that was never registered here needs registration before downloads may use it.
  EXPECT_TRUE(n.NickServ.RequiresRegistration);
  EXPECT_FALSE(n.NickServ.Enabled);
  EXPECT_EQ(got.irc.DefaultNick, "dflt");
  EXPECT_TRUE(got.irc.ReverseDCCEnabled);
  EXPECT_EQ(got.irc.ReverseDCCPortMin, 40000);  // did not parse: kept
  EXPECT_EQ(got.irc.ReverseDCCPortMax, 41000);
  EXPECT_FALSE(got.irc.AutoRegister);
  EXPECT_EQ(got.irc.RegistrationEmail, "me@example.org");

  // Without a host only the global options change.
  IRCSetupChange global = ApplyIRCSetupForm(storedConfig(), {{"default_nick", "n2"}}, nullptr);
  EXPECT_TRUE(global.host.empty());
  EXPECT_EQ(global.irc.Networks, storedConfig().Networks);
  EXPECT_EQ(global.irc.DefaultNick, "n2");
  EXPECT_FALSE(global.irc.ReverseDCCEnabled);
}

// An empty parameter picks the first network, or a blank one with port 6697 if none is stored. A
// known host is found in any letter case, but Host comes back as asked for: IRC.EXAMPLE.NET keeps
// its capitals, while Name and Nick are the stored ones. Blanks around the parameter are trimmed,
// and with no match the name becomes the host itself.
TEST(IRCSetupPageTest, SelectNetwork) {
  struct Case {
    IRCConfig irc;
    std::string param;
    std::string name, host, nick;
    int port;
  } cases[] = {
      {IRCConfig{}, "", "", "", "", 6697},
      {IRCConfig{}, " irc.x.org ", "irc.x.org", "irc.x.org", "", 6697},
      {storedConfig(), "", "", "irc.other.org", "otherNick", 6667},
      {storedConfig(), "IRC.EXAMPLE.NET", "Example", "IRC.EXAMPLE.NET", "amberRaven7", 6697},
      // An unknown host is pre-filled from the first network with the host replaced.
      {storedConfig(), "irc.unknown.net", "irc.unknown.net", "irc.unknown.net", "otherNick", 6667},
  };
  for (const Case& c : cases) {
    IRCNetwork n = SelectNetwork(c.irc, c.param);
    EXPECT_EQ(n.Name, c.name) << c.param;
    EXPECT_EQ(n.Host, c.host) << c.param;
    EXPECT_EQ(n.Nick, c.nick) << c.param;
    EXPECT_EQ(n.Port, c.port) << c.param;
  }
  EXPECT_TRUE(SelectNetwork(IRCConfig{}, "").TLS);
}

TEST(IRCSetupPageTest, BothLanguages) {
  for (const char* lang : {"de", "en"}) {
    localization::Localizer l(lang);
    std::string page = RenderIRCSetup(l, storedConfig(), {"irc.example.net", "", "identified", ""});
    EXPECT_TRUE(Contains(page, std::string("<html lang=\"") + lang + "\">")) << lang;
    for (const char* key :
         {"irc.title", "irc.step_two", "irc.manual_success", "irc.live_heading"}) {
      EXPECT_TRUE(Contains(page, l.T(key))) << lang << " " << key;
    }
  }
  // The loop above would also pass if both languages gave the same text, since page and
  // expectation come from one localizer. This check needs two different translations.
  EXPECT_NE(localization::Localizer("de").T("irc.step_two"),
            localization::Localizer("en").T("irc.step_two"));
}

// Without any network the page offers one starting point: no identity form, no step 2, but a
// host field that opens step 1 for that host, and the global options in a form of their own.
// Its texts then speak of neither an identity nor a step 2, in both languages.
TEST(IRCSetupPageTest, StartingPointWithoutNetworks) {
  // The starting point needs both conditions: no stored network and no network parameter. Asking
  // for irc.x.org with an empty configuration already shows the identity form, and so does a
  // stored network without a parameter.
  struct Case {
    IRCConfig irc;
    std::string param;
    bool starting_point;
  } cases[] = {
      {IRCConfig{}, "", true},
      {IRCConfig{}, "irc.x.org", false},
      {storedConfig(), "", false},
  };
  for (const char* lang : {"en", "de"}) {
    localization::Localizer l(lang);
    for (const Case& c : cases) {
      std::string page = RenderIRCSetup(l, c.irc, {c.param, "", "", ""});
      SCOPED_TRACE(std::string(lang) + " " + c.param);
      EXPECT_EQ(Contains(page, "id=\"add-network\""), c.starting_point);
      EXPECT_EQ(Contains(page, "id=\"step2\""), !c.starting_point);
      EXPECT_EQ(Contains(page, "id=\"nick\""), !c.starting_point);
      // Either way the global options sit inside one form.
      EXPECT_TRUE(Contains(
          page, "<form method=\"post\" action=\"/irc/setup\" class=\"card\" id=\"identity\">"));
      EXPECT_TRUE(Contains(page, "id=\"default_nick\""));
      for (const char* key : {"irc.setup_intro_simple", "irc.save_identity_button"}) {
        EXPECT_EQ(Contains(page, l.T(key)), !c.starting_point) << key;
      }
      for (const char* key : {"irc.setup_intro_empty", "irc.save_global_button"}) {
        EXPECT_EQ(Contains(page, l.T(key)), c.starting_point) << key;
      }
      // One primary button with nothing set up: the way in.
      if (c.starting_point) {
        // Finds the first primary button, then searches again from one past it. If there is none,
        // first is npos and first + 1 wraps to 0, so the second check would pass by itself; the
        // check for npos covers that case.
        size_t first = page.find("class=\"primary\"");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(page.find("class=\"primary\"", first + 1), std::string::npos);
      }
    }
  }
}

// Keeps the configuration in memory and records the settings calls.
class PageService : public Service, public PasswordSetter {
 public:
  std::string DownloadDir() override { return dir; }
  config::IRCConfig IRCConfig() override { return irc; }
  Error Start() override { return {}; }
  Error StartRePair() override { return {}; }
  Error Stop() override { return {}; }
  Error TestConnection(const Context&) override { return {}; }
  // The call is recorded before update_err is looked at, so a failed save still shows up in calls,
  // while dir and irc keep their old values.
  Error UpdateLocalSettings(std::string d, config::IRCConfig c, bool auto_register,
                            std::string email) override {
    calls.push_back("update " + d + (auto_register ? " auto " : " ") + email);
    if (update_err) return update_err;
    dir = d;
    irc = c;
    return {};
  }
  Error SetWebUIPassword(const std::string& p) override {
    calls.push_back("set " + p);
    return set_err;
  }
  Error ChangeWebUIPassword(const std::string& p) override {
    calls.push_back("change " + p);
    return {};
  }

  std::string dir = "/dl";
  config::IRCConfig irc = storedConfig();
  std::vector<std::string> calls;
  Error update_err, set_err;
};

// Starts a fresh server and service for each test, without a password. Between requests a test may
// change service_ directly, because the server holds the same object.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::NewWithOptions("127.0.0.1:0", state_, service_, nullptr, "", false);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    // Error is true when it holds an error, so ASSERT_FALSE means the start worked. Port 0 lets
    // the system choose a free port, which is why host_ is put together after Start.
    ASSERT_FALSE(server_->Start());
    host_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    EXPECT_FALSE(
        server_->Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first));
  }
  // Opens a new connection per call and sends the Host the server expects. Credentials go along
  // even while auth_ is empty, and a server without a password still answers. httplib does not
  // follow redirects by default, so tests see the 303 itself.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_basic_auth("pellomira", auth_);
    return c.Get(path, {{"Host", host_}});
  }
  // Adds the server's own Origin, without which a POST is refused with 403 before the page handles
  // it. A test that needs another body format passes type.
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& type = "application/x-www-form-urlencoded") {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_basic_auth("pellomira", auth_);
    return c.Post(path, {{"Host", host_}, {"Origin", "http://" + host_}}, body, type);
  }

  std::shared_ptr<observe::State> state_ =
      std::make_shared<observe::State>("http://srv", "", "pc", 10);
  std::shared_ptr<PageService> service_ = std::make_shared<PageService>();
  std::unique_ptr<Server> server_;
  std::string host_;
  std::string auth_;
};

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kPasswordForm =
    "webui_password=correct+horse+battery&webui_password_repeat=correct+horse+battery";

// Input the user can correct comes back as the page with status 200 and a message; a body that
// can't be read gives 400. %2Fdl%2F decodes to /dl/, which counts as the current /dl, and a lone
// plus is one blank, trimmed to nothing, so neither causes a save. The oversized body is 13 + 4100
// = 4113 bytes.
TEST_F(PagesTest, SettingsForm) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string in_body;  // checked when not empty
    std::vector<std::string> calls;
  } cases[] = {
      {"unchanged directory, no password", "download_dir=%2Fdl%2F&webui_password=", 303, "", {}},
      {"blank directory keeps the current one", "download_dir=+", 303, "", {}},
      {"new directory", "download_dir=+%2Fdata+", 303, "", {"update /data me@example.org"}},
      {"mismatch",
       "webui_password=correct+horse+battery&webui_password_repeat=other+horse+battery",
       200,
       "The passwords do not match.",
       {}},
      {"password rules",
       "webui_password=short&webui_password_repeat=short",
       200,
       "WebUI password must be 12 to 256 bytes",
       {}},
      {"malformed", "download_dir=%zz", 400, "invalid form\n", {}},
      {"too large", "download_dir=" + std::string(4100, 'x'), 400, "invalid form\n", {}},
  };
  for (const Case& c : cases) {
    // The service outlives the single case. Without this reset the new directory case would leave
    // /data behind, and old calls would count against the next case.
    service_->calls.clear();
    service_->dir = "/dl";
    auto res = Post("/settings", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 303) {
      EXPECT_EQ(res->get_header_value("Location"), "/settings") << c.name;
    }
    if (!c.in_body.empty()) {
      EXPECT_TRUE(Contains(res->body, c.in_body)) << c.name << res->body;
    }
    EXPECT_EQ(service_->calls, c.calls) << c.name;
  }
  for (const char* method : {"PUT", "DELETE"}) {
    httplib::Client c("127.0.0.1", server_->Port());
    auto res = std::string(method) == "PUT" ? c.Put("/settings", {{"Host", host_}}, "", "")
                                            : c.Delete("/settings", {{"Host", host_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "method not allowed\n");
  }
}

TEST_F(PagesTest, SettingsPasswordSetThenChanged) {
  auto page = Get("/settings");
  ASSERT_TRUE(page);
  EXPECT_TRUE(Contains(page->body, "name=\"webui_password\"")) << page->body;
  EXPECT_FALSE(Contains(page->body, "id=\"error\""));

  // A failing save shows the error; the directory saved before it stays saved.
  service_->set_err = Error::New("create WebUI password file: open /x: permission denied");
  // set_err makes just the password step fail. The page shows the error after UserError has
  // localized it, so the expectation below goes through the same call instead of using the raw
  // message.
  auto failed = Post("/settings", std::string("download_dir=%2Fnew&") + kPasswordForm);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_TRUE(
      Contains(failed->body, localization::Localizer("en").UserError(service_->set_err.message())))
      << failed->body;
  EXPECT_EQ(service_->dir, "/new");
  EXPECT_EQ(Get("/settings")->status, 200);  // still no password

  service_->set_err = {};
  // With no password yet, this form leads to SetWebUIPassword. The same fields sent later, once a
  // password exists, lead to ChangeWebUIPassword.
  auto set = Post("/settings", kPasswordForm);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 303);
  EXPECT_EQ(service_->calls.back(), std::string("set ") + kPassword);
  // The new password protects the server at once.
  EXPECT_EQ(Get("/settings")->status, 401);
  auth_ = kPassword;
  auto protected_page = Get("/settings");
  ASSERT_TRUE(protected_page);
  EXPECT_EQ(protected_page->status, 200);
  EXPECT_TRUE(Contains(protected_page->body, "Password protection is on."));
  EXPECT_FALSE(Contains(protected_page->body, kPassword));

  auto changed = Post("/settings",
                      "webui_password=another+horse+battery&webui_password_repeat=another+horse+"
                      "battery");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 303);
  EXPECT_EQ(service_->calls.back(), "change another horse battery");
  // auth_ still holds the first password, so the refusal shows that the changed one took effect at
  // once.
  EXPECT_EQ(Get("/settings")->status, 401);
}

// The cases run in order on one server and depend on it: the first three must leave the password
// unset, the fourth sets it, and the fifth meets the one just set. The mixed-case content type
// with a charset gets 400, not 415, so the media type is matched without regard to letter case or
// parameters.
TEST_F(PagesTest, FirstPassword) {
  struct Case {
    std::string name;
    std::string body;
    std::string type;
    int status;
    std::string in_body;
  } cases[] = {
      {"not a form", kPasswordForm, "text/plain", 415, "form encoding required\n"},
      {"mismatch", "webui_password=correct+horse+battery&webui_password_repeat=x",
       "application/x-www-form-urlencoded", 200, "The passwords do not match."},
      {"malformed", "webui_password=%", "Application/X-WWW-Form-Urlencoded; charset=utf-8", 400,
       "invalid form\n"},
      {"set", kPasswordForm, "application/x-www-form-urlencoded", 303, ""},
      {"already set", kPasswordForm, "application/x-www-form-urlencoded", 409,
       "password already configured\n"},
  };
  for (const Case& c : cases) {
    // By now the server asks for a login; without it the answer would be 401 and the 409 would not
    // be reached.
    if (c.name == "already set") auth_ = kPassword;
    auto res = Post("/settings/webui-password", c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (!c.in_body.empty()) {
      EXPECT_TRUE(Contains(res->body, c.in_body)) << c.name << res->body;
    }
  }
  EXPECT_EQ(service_->calls, std::vector<std::string>{std::string("set ") + kPassword});
  auto get = Get("/settings/webui-password");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

// MinimalService gives the server no way to set a password, so this test builds its own server
// instead of using PagesTest. The two routes answer differently: the password route gives 501,
// while the settings page comes back with 200 and the message inside it.
TEST(PagesCapabilityTest, PasswordUnavailable) {
  auto state = std::make_shared<observe::State>("http://srv", "", "pc", 10);
  Server server("127.0.0.1:0", state, std::make_shared<MinimalService>(), nullptr);
  ASSERT_FALSE(server.Start());
  std::string host = "127.0.0.1:" + std::to_string(server.Port());
  httplib::Client c("127.0.0.1", server.Port());
  httplib::Headers h{{"Host", host}, {"Origin", "http://" + host}};
  auto first =
      c.Post("/settings/webui-password", h, kPasswordForm, "application/x-www-form-urlencoded");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 501);
  EXPECT_EQ(first->body, "password setup unavailable\n");
  auto form = c.Post("/settings", h, kPasswordForm, "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_TRUE(Contains(form->body, "WebUI password setup unavailable")) << form->body;
  auto page = c.Get("/settings", {{"Host", host}});
  ASSERT_TRUE(page);
  EXPECT_FALSE(Contains(page->body, "name=\"webui_password\""));
  EXPECT_FALSE(server.Shutdown(WithTimeout(Context::Background(), std::chrono::seconds(5)).first));
}

// The stored name, a stored channel and the channel from the query all carry HTML characters;
// %23%3Cb%3E arrives as #<b>. They have to come out escaped, each in the place where the page
// shows it.
TEST_F(PagesTest, IRCSetupPageShowsNoSecretsAndEscapes) {
  service_->irc.Networks[1].Name = "<script>alert(1)</script>";
  service_->irc.Networks[1].Channels.push_back("#a\"b");
  auto res = Get("/irc/setup?network=irc.example.net&channel=%23%3Cb%3E&notice=pending");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The SASL user name and the registration e-mail are withheld as well as the two passwords. A
  // template change that pre-fills one of these fields fails here.
  for (const char* secret : {"ns-secret", "sasl-user", "sasl-secret", "me@example.org"}) {
    EXPECT_FALSE(Contains(res->body, secret)) << secret;
  }
  EXPECT_FALSE(Contains(res->body, "<script>alert"));
  EXPECT_TRUE(Contains(res->body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_TRUE(Contains(res->body, "#a&quot;b"));
  EXPECT_TRUE(Contains(res->body, "#&lt;b&gt;"));  // the requested channel
  EXPECT_TRUE(Contains(res->body, "Registration sent."));
  EXPECT_FALSE(Contains(res->body, "id=\"error\""));
  EXPECT_TRUE(Contains(res->body, "href=\"/irc/setup?network=irc.other.org\""));
  EXPECT_FALSE(Contains(res->body, "innerHTML"));
  EXPECT_FALSE(Contains(res->body, "http://")) << "no external asset";
}

TEST_F(PagesTest, IRCSetupRegistrationSection) {
  // The cases walk through what the NickServ fields mean for the page. A pending registration
  // needs a password to verify or retry; without one the page reports missing credentials and
  // still offers reset. Once pending is false, a password with Enabled on counts as active even
  // though RequiresRegistration is still true, and with Enabled off as password only. An unknown
  // host has to be saved first.
  struct Case {
    std::string name;
    std::function<void(IRCNetwork&)> change;
    std::string param;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"pending with password",
       [](IRCNetwork&) {},
       "irc.example.net",
       {"action=\"/irc/setup/verify\"", "action=\"/irc/setup/register-retry\"",
        "action=\"/irc/setup/reset\"", "id=\"nick-warning\""},
       {"id=\"missing-credentials\"", "action=\"/irc/setup/register\""}},
      {"pending without password",
       [](IRCNetwork& n) { n.NickServ.Password.clear(); },
       "irc.example.net",
       {"id=\"missing-credentials\"", "action=\"/irc/setup/reset\""},
       {"action=\"/irc/setup/verify\"", "action=\"/irc/setup/register-retry\""}},
      {"active",
       [](IRCNetwork& n) { n.NickServ.RegistrationPending = false; },
       "irc.example.net",
       {"id=\"active\""},
       {"action=\"/irc/setup/register\"", "action=\"/irc/setup/verify\""}},
      {"password only",
       [](IRCNetwork& n) { n.NickServ.RegistrationPending = n.NickServ.Enabled = false; },
       "irc.example.net",
       {"id=\"password-only\""},
       {"action=\"/irc/setup/register\""}},
      {"requires registration",
       [](IRCNetwork& n) { n.NickServ = {.RequiresRegistration = true, .Command = "IDENTIFY"}; },
       "irc.example.net",
       {"id=\"required\"", "action=\"/irc/setup/register\"", "action=\"/irc/setup/unregistered\""},
       {"id=\"nick-warning\""}},
      {"plain nick",
       [](IRCNetwork& n) { n.NickServ = {.Command = "IDENTIFY"}; },
       "irc.example.net",
       {"action=\"/irc/setup/register\""},
       {"id=\"required\"", "action=\"/irc/setup/unregistered\""}},
      {"network not saved yet",
       [](IRCNetwork&) {},
       "irc.unknown.net",
       {"id=\"save-first\""},
       {"action=\"/irc/setup/register\"", "action=\"/irc/setup/verify\""}},
  };
  for (const Case& c : cases) {
    service_->irc = storedConfig();
    c.change(service_->irc.Networks[1]);
    auto res = Get("/irc/setup?network=" + c.param);
    ASSERT_TRUE(res) << c.name;
    for (const std::string& s : c.present)
      EXPECT_TRUE(Contains(res->body, s)) << c.name << ": " << s;
    // The check after this loop compares two findings: a page with a form under /irc/setup/ must
    // carry the host in a hidden field, and a page without such a form must not.
    for (const std::string& s : c.absent)
      EXPECT_FALSE(Contains(res->body, s)) << c.name << ": " << s;
    // Every registration form names its network.
    EXPECT_EQ(Contains(res->body, "<form method=\"post\" action=\"/irc/setup/"),
              Contains(res->body, "type=\"hidden\" name=\"host\" value=\"" + c.param + "\""))
        << c.name;
  }
}

// A successful save redirects to the network just saved, so a reload doesn't post again; without a
// host the target is the plain page. my+host is decoded to a name with a blank for saving and
// encoded again for the link.
TEST_F(PagesTest, IRCSetupPost) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string location_or_body;
  } cases[] = {
      {"saved network", "host=irc.example.net&nick=amberRaven7&tls=1", 303,
       "/irc/setup?network=irc.example.net"},
      {"host with blanks is query-encoded", "host=my+host&nick=n", 303,
       "/irc/setup?network=my+host"},
      {"global options only", "default_nick=zed", 303, "/irc/setup"},
      {"malformed", "host=%zz", 400, "invalid URL escape \"%zz\"\n"},
  };
  for (const Case& c : cases) {
    service_->calls.clear();
    auto res = Post("/irc/setup", c.body);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 303) {
      EXPECT_EQ(res->get_header_value("Location"), c.location_or_body) << c.name;
      // Saved with auto-registration off and the stored e-mail.
      EXPECT_EQ(service_->calls, std::vector<std::string>{"update /dl me@example.org"}) << c.name;
    } else {
      EXPECT_EQ(res->body, c.location_or_body) << c.name;
      EXPECT_TRUE(service_->calls.empty()) << c.name;
    }
  }
  // zed was set by the third case and has to survive the malformed fourth one, so the loop clears
  // the calls but leaves the configuration alone.
  EXPECT_EQ(service_->irc.DefaultNick, "zed");

  service_->update_err = Error::New("persist local settings: disk full");
  auto failed = Post("/irc/setup", "host=irc.example.net&nick=x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_TRUE(Contains(failed->body, "disk full")) << failed->body;
}

// Reverse-DCC ports outside 1024..65535, or a first port above the last, are refused with a
// clear text and nothing is saved (70000 would otherwise be bound as 4464).
TEST_F(PagesTest, IRCSetupRefusesReverseDCCPortsOutsideTheRange) {
  struct Case {
    const char* ports;
    bool saved;
  };
  // Each refused pair breaks the rule in its own way: a last port above the range, both ports
  // below it, a first port of 0, which isn't read as unset, and two valid ports in the wrong
  // order. The accepted pair shows that 1024 and 65535 themselves are allowed.
  const Case cases[] = {
      {"reverse_dcc_port_min=40000&reverse_dcc_port_max=70000", false},
      {"reverse_dcc_port_min=80&reverse_dcc_port_max=90", false},
      {"reverse_dcc_port_min=0&reverse_dcc_port_max=40010", false},
      {"reverse_dcc_port_min=41000&reverse_dcc_port_max=40000", false},
      {"reverse_dcc_port_min=1024&reverse_dcc_port_max=65535", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    service_->calls.clear();
    auto res = Post("/irc/setup", std::string("host=irc.example.net&nick=n&") + c.ports);
    ASSERT_TRUE(res);
    if (c.saved) {
      EXPECT_EQ(res->status, 303);
      EXPECT_EQ(service_->irc.ReverseDCCPortMin, 1024);
      EXPECT_EQ(service_->irc.ReverseDCCPortMax, 65535);
      continue;
    }
    EXPECT_EQ(res->status, 200);
    // A bad port stops the whole form, so the nick n in the same body isn't saved either.
    EXPECT_TRUE(service_->calls.empty());
    EXPECT_TRUE(Contains(res->body, "between 1024 and 65535")) << res->body;
  }
}

}  // namespace
}  // namespace pellomira::webui
