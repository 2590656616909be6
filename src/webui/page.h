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

// The shared start of every page, up to and including the shared style sheet: a template
// begins with "{{> head}}", may add a style block of its own, and closes the head itself.
// Sets `Title`, `Lang`, `Style` and the partial `head`.
void SetSharedHead(kainjow::mustache::data& d, const localization::Localizer& l, std::string title);

// Template values every form page has: the shared head (SetSharedHead, titled with the text of
// `title_key`) and `t`, the catalog texts of the keys starting with one of `prefixes`, with dots
// in the key written as "_" ("irc.host" → t.irc_host).
kainjow::mustache::data PageData(const localization::Localizer& l, std::string_view title_key,
                                 std::initializer_list<std::string_view> prefixes);

// Renders the embedded template `name` once compiled; thread-safe.
std::string RenderPage(std::string_view name, const kainjow::mustache::data& values);

// Answers with an HTML page.
void WriteHTML(httplib::Response& res, int status, std::string body);
// Answers 303 See Other to `location`.
void Redirect(httplib::Response& res, const std::string& location);

}  // namespace pellomira::webui
