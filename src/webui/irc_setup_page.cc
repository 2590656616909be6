/*
 * Turns posted identity forms into a new IRC configuration and renders the setup page from the
 * stored one. A GET goes from the query parameters through SelectNetwork, which returns one
 * network as a copy, into the template data. A POST is parsed, applied by ApplyIRCSetupForm to a
 * copy of the current configuration and handed to the service; success redirects to the page,
 * while a rejected or failed save renders it again with the message. Networks are matched by host,
 * ignoring letter case and surrounding spaces. No state is kept here between requests.
 */
#include "webui/irc_setup_page.h"

#include <httplib.h>

#include "base/json.h"
#include "base/strings.h"
#include "config/nick.h"
#include "webui/page.h"

namespace pellomira::webui {
namespace {

using kainjow::mustache::data;

bool sameText(std::string_view a, std::string_view b) { return EqualFold(Trim(a), Trim(b)); }

// Returns the first match as a pointer into irc.Networks, or null; growing or reassigning that
// vector invalidates it.
config::IRCNetwork* findByHost(config::IRCConfig& irc, std::string_view host) {
  for (config::IRCNetwork& n : irc.Networks) {
    if (sameText(n.Host, host)) return &n;
  }
  return nullptr;
}

const config::IRCNetwork* findByHost(const config::IRCConfig& irc, std::string_view host) {
  return findByHost(const_cast<config::IRCConfig&>(irc), host);
}

// A port field that does not parse keeps `current`.
long long portField(const FormValues& form, std::string_view key, int current) {
  long long v = 0;
  if (!ParseInt64(Trim(FormValue(form, key)), v)) return current;
  // Left unclamped as a long long, so 70000 reaches the port range check in ApplyIRCSetupForm
  // before any narrowing to int.
  return v;
}

void applyIdentity(config::IRCNetwork& n, const FormValues& form,
                   const std::function<std::string()>& generate_nick) {
  std::string old_nick = Trim(n.Nick);
  std::string submitted_nick = Trim(FormValue(form, "nick"));
  const bool generate = FormHas(form, "generate_nick");
  n.Name = Trim(FormValue(form, "name"));
  n.Host = Trim(FormValue(form, "host"));
  n.TLS = FormHas(form, "tls");
  long long port = 0;
  // An empty, unparsable, zero or negative port becomes the default for the TLS choice just read,
  // so n.TLS has to be set first: an empty field with TLS ticked gives 6697.
  if (!ParseInt64(Trim(FormValue(form, "port")), port) || port > INT32_MAX) port = 0;
  n.Port = port >= 1 ? static_cast<int>(port)
                     : (n.TLS ? config::kDefaultIRCTLSPort : config::kDefaultIRCPort);
  n.Nick = submitted_nick;
  n.Username = Trim(FormValue(form, "username"));
  n.Realname = Trim(FormValue(form, "realname"));
  if (generate) {
    n.Nick = generate_nick();
    // The username follows a generated nick only if it was blank or merely echoed a nick. With old
    // nick "bob", a posted username "Bob" is replaced, while "carol" stays.
    if (n.Username.empty() || sameText(n.Username, old_nick) ||
        sameText(n.Username, submitted_nick)) {
      n.Username = n.Nick;
    }
  }
  n.NickServ.Enabled = FormHas(form, "nickserv_enabled");
  n.NickServ.Command = Trim(FormValue(form, "nickserv_command"));

  // Registration state and the NickServ password belong to the nick they were made for.
  const bool same_nick = sameText(old_nick, n.Nick);
  // The comparison uses the final nick, after any generation. Changing only letter case, "Bob" to
  // "bob", counts as the same nick and keeps the credentials.
  if (!same_nick) {
    n.NickServ.RegistrationPending = false;
    n.NickServ.RequiresRegistration = false;
    n.NickServ.Password.clear();
  }
  std::string new_password = FormValue(form, "nickserv_password");
  // Runs after the nick reset above, so a password posted together with a new nick survives. The
  // clear checkbox wins over a typed password.
  if (FormHas(form, "clear_nickserv_password") || !new_password.empty()) {
    n.NickServ.Password = FormHas(form, "clear_nickserv_password") ? "" : new_password;
    n.NickServ.RegistrationPending = false;
    n.NickServ.RequiresRegistration = false;
  }
  // A generated nick requires registration even if a password was posted, and overrides the posted
  // NickServ checkbox. Changing "bob" to "carol" with a password typed skips this block; without
  // one it applies.
  if (generate || (!same_nick && n.NickServ.Password.empty())) {
    n.NickServ.RequiresRegistration = true;
    n.NickServ.RegistrationPending = false;
    n.NickServ.Enabled = false;
  }

  // SASL credentials are independent of the nick, so a nick change leaves them stored; a blank
  // field means unchanged, and emptying one needs its checkbox.
  n.SASL.Enabled = FormHas(form, "sasl_enabled");
  std::string sasl_user = Trim(FormValue(form, "sasl_username"));
  if (FormHas(form, "clear_sasl_username")) {
    n.SASL.Username.clear();
  } else if (!sasl_user.empty()) {
    n.SASL.Username = sasl_user;
  }
  std::string sasl_password = FormValue(form, "sasl_password");
  if (FormHas(form, "clear_sasl_password")) {
    n.SASL.Password.clear();
  } else if (!sasl_password.empty()) {
    n.SASL.Password = sasl_password;
  }
}

data networkList(const config::IRCConfig& irc, const config::IRCNetwork& selected) {
  data list{data::type::list};
  for (const config::IRCNetwork& n : irc.Networks) {
    data item;
    item.set("Label", n.Name.empty() ? n.Host : n.Name);
    item.set("Host", n.Host);
    item.set("Port", std::to_string(n.Port));
    item.set("Link", "/irc/setup?network=" + QueryEscape(n.Host));
    item.set("Selected", sameText(n.Host, selected.Host));
    list.push_back(item);
  }
  return list;
}

// NickServ and SASL secrets reach the template only as stored flags, so the form cannot prefill
// them; applyIdentity accordingly reads blank secret fields as unchanged.
data networkData(const config::IRCNetwork& n) {
  data d;
  d.set("Name", n.Name);
  d.set("Host", n.Host);
  d.set("HasHost", !n.Host.empty());
  d.set("Port", std::to_string(n.Port));
  d.set("TLS", n.TLS);
  d.set("Nick", n.Nick);
  d.set("Username", n.Username);
  d.set("Realname", n.Realname);
  d.set("NickServEnabled", n.NickServ.Enabled);
  d.set("NickServCommand", n.NickServ.Command);
  d.set("NickServPasswordStored", !n.NickServ.Password.empty());
  d.set("SASLEnabled", n.SASL.Enabled);
  d.set("SASLStored", !n.SASL.Username.empty() || !n.SASL.Password.empty());
  d.set("RegistrationPending", n.NickServ.RegistrationPending);
  data channels{data::type::list};
  for (const std::string& c : n.Channels) channels.push_back(data("Name", c));
  d.set("Channels", channels);
  d.set("HasChannels", !n.Channels.empty());
  return d;
}

// Maps the query parameter to a fixed set of text keys; an unknown value gives null and no notice,
// so its own text does not reach the page.
const char* noticeKey(std::string_view notice) {
  if (notice == "identified") return "irc.manual_success";
  if (notice == "unregistered") return "irc.manual_unregistered_notice";
  if (notice == "reset") return "irc.manual_reset_notice";
  if (notice == "pending") return "irc.manual_pending_notice";
  return nullptr;
}

// Which part of the registration section applies to the network; exactly one is set.
void registrationState(const config::IRCConfig& irc, const config::IRCNetwork& n, data& d) {
  // An unsaved network (a host only named in the link) cannot be registered yet.
  bool saved = findByHost(irc, n.Host) != nullptr;
  bool has_password = !n.NickServ.Password.empty();
  const char* state = "RegisterForm";
  // The order decides: a pending registration hides Active even with a stored password. With a
  // password but NickServ off the result is PasswordOnly; enabled without a password stays
  // RegisterForm.
  if (!saved || Trim(n.Host).empty() || Trim(n.Nick).empty()) {
    state = "SaveFirst";
  } else if (n.NickServ.RegistrationPending) {
    state = "Pending";
  } else if (n.NickServ.Enabled && has_password) {
    state = "Active";
  } else if (has_password) {
    state = "PasswordOnly";
  }
  for (const char* s : {"SaveFirst", "Pending", "Active", "PasswordOnly", "RegisterForm"}) {
    d.set(s, std::string_view(s) == state);
  }
  d.set("HasPassword", has_password);
  d.set("RequiresRegistration", n.NickServ.RequiresRegistration);
}

// The English catalog supplies only the list of keys; the texts come from l. Without that catalog
// the result is an empty object.
std::string liveTextsJSON(const localization::Localizer& l) {
  Json texts = Json::object();
  if (const auto* catalog = localization::Catalog("en")) {
    for (const auto& [key, value] : *catalog) {
      if (StartsWith(key, "irc.live_")) texts[key] = l.T(key);
    }
  }
  return WriteJson(texts);
}

}  // namespace

config::IRCNetwork SelectNetwork(const config::IRCConfig& irc, std::string_view network_param) {
  std::string wanted = Trim(network_param);
  config::IRCNetwork selected;
  selected.TLS = true;
  selected.Port = config::kDefaultIRCTLSPort;
  if (!irc.Networks.empty()) selected = irc.Networks.front();
  if (wanted.empty()) return selected;
  if (const config::IRCNetwork* n = findByHost(irc, wanted)) selected = *n;
  // An unknown host keeps the other values chosen above; a known one takes the spelling asked for.
  selected.Host = wanted;
  if (selected.Name.empty()) selected.Name = wanted;
  return selected;
}

IRCSetupChange ApplyIRCSetupForm(const config::IRCConfig& current, const FormValues& form,
                                 const std::function<std::string()>& generate_nick) {
  IRCSetupChange change{current.WithDefaults(), Trim(FormValue(form, "host"))};
  config::IRCConfig& irc = change.irc;
  irc.DefaultNick = Trim(FormValue(form, "default_nick"));
  irc.ReverseDCCEnabled = FormHas(form, "reverse_dcc_enabled");
  long long port_min = portField(form, "reverse_dcc_port_min", irc.ReverseDCCPortMin);
  long long port_max = portField(form, "reverse_dcc_port_max", irc.ReverseDCCPortMax);
  change.error = config::CheckReverseDCCPortRange(port_min, port_max);
  // At this point change.irc already holds some posted values, so a caller must check error before
  // using it.
  if (change.error) return change;
  irc.ReverseDCCPortMin = static_cast<int>(port_min);
  irc.ReverseDCCPortMax = static_cast<int>(port_max);
  irc.AutoRegister = false;
  // Has to precede the lookup below: assigning irc replaces its Networks, which would leave n
  // dangling.
  irc = irc.WithDefaults();
  if (change.host.empty()) return change;

  config::IRCNetwork* n = findByHost(irc, change.host);
  // emplace_back may relocate the existing entries, so n comes from its return value.
  if (n == nullptr) n = &irc.Networks.emplace_back();
  applyIdentity(*n, form, generate_nick);
  irc = irc.WithDefaults();
  return change;
}

std::string RenderIRCSetup(const localization::Localizer& l, const config::IRCConfig& irc,
                           const IRCSetupView& view) {
  config::IRCNetwork selected = SelectNetwork(irc, view.network);
  data d = PageData(l, "irc.title", {"irc.", "action.", "web."});
  d.set("Error", view.error);
  d.set("HasError", !view.error.empty());
  d.set("DefaultNick", irc.DefaultNick);
  d.set("ReverseDCCEnabled", irc.ReverseDCCEnabled);
  d.set("ReverseDCCPortMin", std::to_string(irc.ReverseDCCPortMin));
  d.set("ReverseDCCPortMax", std::to_string(irc.ReverseDCCPortMax));
  d.set("Networks", networkList(irc, selected));
  d.set("HasNetworks", !irc.Networks.empty());
  // Without any network and none asked for, the page offers one starting point instead of an
  // empty form and a step 2 that cannot be used yet.
  const bool starting_point = irc.Networks.empty() && Trim(view.network).empty();
  d.set("StartingPoint", starting_point);
  if (starting_point) {
    d.set("Network", false);
  } else {
    d.set("Network", networkData(selected));
  }
  std::string channel = Trim(view.channel);
  d.set("RequestedChannel", channel);
  d.set("HasRequestedChannel", !channel.empty());
  const char* notice = noticeKey(view.notice);
  d.set("Notice", notice ? l.T(notice) : std::string());
  d.set("HasNotice", notice != nullptr);
  registrationState(irc, selected, d);
  // Safe inside <script>: the writer escapes <, > and &.
  d.set("LiveTextsJSON", liveTextsJSON(l));
  return RenderPage("ircsetup.html", d);
}

void ServeIRCSetup(const Handlers& h, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    IRCSetupView view{req.get_param_value("network"), req.get_param_value("channel"),
                      req.get_param_value("notice"), ""};
    return WriteHTML(res, 200, RenderIRCSetup(*h.l, h.service->IRCConfig().WithDefaults(), view));
  }
  FormValues form;
  // Compared by prefix and in lower case, so a trailing "; charset=utf-8" is accepted. A body of
  // another type leaves the form empty.
  if (StartsWith(ToLower(req.get_header_value("Content-Type")),
                 "application/x-www-form-urlencoded")) {
    auto parsed = ParseForm(req.body);
    if (!parsed.ok()) {
      res.status = 400;
      res.set_content(parsed.error().message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    form = std::move(*parsed);
  }
  std::string dir = Trim(FormValue(form, "download_dir"));
  if (dir.empty()) dir = h.service->DownloadDir();
  config::IRCConfig current = h.service->IRCConfig().WithDefaults();
  IRCSetupChange change = ApplyIRCSetupForm(current, form, config::GenerateDefaultNick);
  if (change.error) {
    // Renders current rather than change.irc, so the page shows the configuration from before the
    // post beside the message.
    IRCSetupView view{change.host, "", "", h.l->UserError(change.error.message())};
    return WriteHTML(res, 200, RenderIRCSetup(*h.l, current, view));
  }
  // The registration e-mail is not read from this form, so the current one is passed back as it
  // was.
  if (Error err =
          h.service->UpdateLocalSettings(dir, change.irc, false, current.RegistrationEmail)) {
    IRCSetupView view{change.host, "", "", h.l->UserError(err.message())};
    return WriteHTML(res, 200, RenderIRCSetup(*h.l, current, view));
  }
  Redirect(res,
           change.host.empty() ? "/irc/setup" : "/irc/setup?network=" + QueryEscape(change.host));
}

}  // namespace pellomira::webui
