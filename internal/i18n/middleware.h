// The request language: chosen once per matched request, before the route's
// handlers run, and kept as the request value "lang" (std::string).
//
// Order: the first path segment when it names a supported language (any
// case; the configured spelling is stored, so "/zh-cn/..." gives "zh-CN");
// else the query parameter "lang" likewise; else, unless switched off, the
// Accept-Language header; else default_lang_func's answer trimmed of white
// space, when not empty; else default_lang as configured (it need not be a
// supported language). The path itself is not changed.
//
// The value from default_lang_func or default_lang is administrator text, not
// one of the supported languages: code that joins it into file paths must
// check it first.
//
// The middleware keeps only what it was made with; safe on every request
// thread. default_lang_func is called on request threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/context.h"

namespace nabix::i18n {

// The request value the middleware sets.
inline constexpr http::Key<std::string> kLangKey{"lang"};

using DefaultLangFunc = std::function<std::string()>;

struct LocaleConfig {
  // The last fallback.
  std::string default_lang;
  // Asked before default_lang when set (start-up reads the option
  // "default_language" through it).
  std::function<std::string()> default_lang_func;
  // When true, Accept-Language is not consulted.
  bool disable_accept_language = false;
  // The languages a request may select, in the spelling the system uses.
  std::vector<std::string> supported_langs;
};

// Accept-Language matching: parts in header order, each taken before its
// ";" and trimmed; a part matches a supported language (tried in configured
// order) when equal ignoring case or when its lower-case form begins with the
// language's. Quality values are ignored. "" when nothing matches.
std::string MatchAcceptLanguage(std::string_view header, const std::vector<std::string>& supported);

http::Middleware LocaleMiddleware(LocaleConfig config);

// The language LocaleMiddleware(config) would set for a request, for code
// that must know it before the middleware runs (a page-cache lookup before
// the request is dispatched). Keeps only what it was made with.
using LangResolver = std::function<std::string(const http::Context&)>;
LangResolver NewLangResolver(LocaleConfig config);

// The request value "lang"; "zh" when it is missing or empty.
std::string GetLang(const http::Context& ctx);

}  // namespace nabix::i18n
