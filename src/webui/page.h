// The common frame of the form pages: title, language, catalog texts and the shared style.
#pragma once

#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>

#include "localization/localizer.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace pellomira::webui {

// Template values every form page has: `Title` (text of `title_key`), `Lang`, `Style` (the
// shared style sheet, to be inserted unescaped) and `t`, the catalog texts of the keys starting
// with one of `prefixes`, with dots in the key written as "_" ("irc.host" → t.irc_host).
kainjow::mustache::data PageData(const localization::Localizer& l, std::string_view title_key,
                                 std::initializer_list<std::string_view> prefixes);

// Renders the embedded template `name` once compiled; thread-safe.
std::string RenderPage(std::string_view name, const kainjow::mustache::data& values);

// Answers with an HTML page.
void WriteHTML(httplib::Response& res, int status, std::string body);
// Answers 303 See Other to `location`.
void Redirect(httplib::Response& res, const std::string& location);

}  // namespace pellomira::webui
