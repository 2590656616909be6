/*
 * Fills and renders the embedded templates and writes HTML or redirect answers. PageData builds on
 * SetSharedHead and adds translated texts; RenderPage then combines such values with a template it
 * compiles once and keeps for the life of the process.
 */
#include "webui/page.h"

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace pellomira::webui {

std::string_view EmbeddedFile(std::string_view name);

void SetSharedHead(kainjow::mustache::data& d, const localization::Localizer& l,
                   std::string title) {
  d.set("Title", std::move(title));
  d.set("Lang", l.Language().empty() ? "en" : l.Language());
  d.set("Style", std::string(EmbeddedFile("page.css")));
  // The partial is a callback, so the head's text is fetched when a template uses it.
  d.set("head", kainjow::mustache::partial([] { return std::string(EmbeddedFile("head.html")); }));
}

kainjow::mustache::data PageData(const localization::Localizer& l, std::string_view title_key,
                                 std::initializer_list<std::string_view> prefixes) {
  kainjow::mustache::data d;
  SetSharedHead(d, l, l.T(title_key));
  kainjow::mustache::data t;
  if (const auto* catalog = localization::Catalog("en")) {
    // The English catalog supplies only the keys; the texts come from `l`.
    for (const auto& [key, value] : *catalog) {
      for (std::string_view prefix : prefixes) {
        if (StartsWith(key, prefix)) t.set(ReplaceAll(key, ".", "_"), l.T(key));
      }
    }
  }
  d.set("t", t);
  return d;
}

std::string RenderPage(std::string_view name, const kainjow::mustache::data& values) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<kainjow::mustache::mustache>, std::less<>> cache;
  // Held through the rendering too, so pages render one at a time.
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it == cache.end()) {
    auto tmpl = std::make_unique<kainjow::mustache::mustache>(std::string(EmbeddedFile(name)));
    it = cache.emplace(std::string(name), std::move(tmpl)).first;
  }
  return it->second->render(values);
}

void WriteHTML(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void Redirect(httplib::Response& res, const std::string& location) {
  // After a 303 the browser fetches the target with GET, so reloading does not repeat a POST.
  res.status = 303;
  res.set_header("Location", location);
}

}  // namespace pellomira::webui
