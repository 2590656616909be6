/*
 * Looks up interface texts by key in German and English catalogs embedded in the program and fills
 * in their placeholders. The catalogs are parsed once, on first use, and then shared read-only by
 * all localizers. T finds a text through Lookup, which falls back to English, and passes it to
 * Render when there are values to insert. Failures are logged and still give a displayable text,
 * so callers have no error to handle.
 */
#include "localization/localizer.h"

#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace pellomira::localization {

std::string_view EmbeddedFile(std::string_view name);

namespace {

using CatalogMap = std::map<std::string, std::string>;

const std::map<std::string, CatalogMap>& Catalogs() {
  // Initialization of a local static is thread-safe and runs once. The map is not changed
  // afterwards, so pointers into it handed out by Lookup and Catalog stay usable without a lock.
  static const std::map<std::string, CatalogMap> catalogs = [] {
    std::map<std::string, CatalogMap> out;
    for (const char* lang : {"de", "en"}) {
      std::string name = std::string("locales/") + lang + ".json";
      auto parsed = ParseJson(EmbeddedFile(name));
      if (!parsed.ok() || !parsed->is_object()) {
        // The catalogs are part of the program: a broken one is a build defect.
        Logf("parse {} catalog: {}", lang,
             parsed.ok() ? "not an object" : parsed.error().message());
        std::abort();
      }
      for (const auto& [key, text] : parsed->items()) {
        // Values that are not strings are left out, so their keys count as missing.
        if (text.is_string()) out[lang][key] = text.get<std::string>();
      }
    }
    return out;
  }();
  return catalogs;
}

const std::string* Lookup(const std::string& lang, std::string_view key) {
  const auto& catalogs = Catalogs();
  // The requested language comes first, then English. For "en" a miss just searches the same
  // catalog twice.
  for (const std::string& l : {lang, std::string("en")}) {
    auto c = catalogs.find(l);
    if (c == catalogs.end()) continue;
    auto it = c->second.find(std::string(key));
    if (it != c->second.end()) return &it->second;
  }
  return nullptr;
}

struct RenderError {
  // True for malformed text, false for a value the caller did not supply; T words its log entry
  // accordingly.
  bool parse = false;
  std::string message;
};

// Renders {{.Name}} placeholders; the only action the catalogs use.
bool Render(std::string_view key, const std::string& text, const Values& values, std::string& out,
            RenderError& err) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    // With Name set to "Bo", "Hi {{.Name}}!" has its braces at 3 and 10. "Hi " is copied, ".Name"
    // is cut out and replaced, and the search resumes at 12, leaving "!" for the final append.
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    out.append(text, pos, open - pos);
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) {
      err = {true, fmt::format("template: {}:1: unclosed action", key)};
      return false;
    }
    std::string action = Trim(std::string_view(text).substr(open + 2, close - open - 2));
    if (action.size() < 2 || action[0] != '.') {
      err = {true, fmt::format("template: {}:1: unsupported action {}", key, Quote(action))};
      return false;
    }
    std::string name = action.substr(1);
    auto it = values.find(name);
    if (it == values.end()) {
      err = {false,
             fmt::format("template: {}:1:{}: executing {} at <.{}>: map has no entry for key {}",
                         key, open + 2, Quote(key), name, Quote(name))};
      return false;
    }
    out += it->second;
    // The search continues in the template, not in the output, so braces inside an inserted value
    // stay literal.
    pos = close + 2;
  }
  out.append(text, pos, std::string::npos);
  return true;
}

}  // namespace

const std::map<std::string, std::string>* Catalog(std::string_view language) {
  const auto& catalogs = Catalogs();
  auto it = catalogs.find(std::string(language));
  return it == catalogs.end() ? nullptr : &it->second;
}

std::string NormalizeLanguage(std::string_view language) {
  std::string l = ToLower(Trim(language));
  if (l == "de" || l == "de-de" || l == "de_de" || l == "german" || l == "deutsch") return "de";
  // Everything else, including empty text and "fr", becomes English.
  return "en";
}

Localizer::Localizer(std::string_view language) : language_(NormalizeLanguage(language)) {
  // Loading here makes a broken catalog stop the program at construction rather than at the first
  // lookup.
  Catalogs();
}

std::string Localizer::T(std::string_view key, const Values& values) const {
  const std::string* text = Lookup(language_, key);
  if (!text) {
    Logf("missing translation key={} language={}", Quote(key), language_);
    return language_ == "de" ? "Übersetzung nicht verfügbar" : "Translation unavailable";
  }
  // Without values the text is returned as written, with any placeholders still in it.
  if (values.empty() || text->find("{{") == std::string::npos) return *text;
  std::string out;
  RenderError err;
  if (!Render(key, *text, values, out, err)) {
    if (err.parse) {
      Logf("invalid translation template key={}: {}", Quote(key), err.message);
    } else {
      Logf("translation render failed key={}: {}", Quote(key), err.message);
    }
    // A failed rendering may have filled part of the output; that is dropped in favour of the raw
    // template.
    return *text;
  }
  return out;
}

std::string Localizer::Status(std::string_view code) const {
  std::string c = Trim(code);
  if (c.empty()) return {};
  std::string key = "status_code." + c;
  // Testing first keeps an unknown code away from T, which would log it and return the generic
  // notice. The caller gets the trimmed code instead.
  if (Lookup(language_, key)) return T(key);
  return c;
}

}  // namespace pellomira::localization
