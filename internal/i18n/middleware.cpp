/*
 * Picks the language of a request and stores it as a request value. NewLangResolver builds shared
 * state once from the configuration and returns a function that tries the sources in turn until
 * one gives a non-empty answer. LocaleMiddleware runs that function ahead of next(), so later
 * handlers can read the result through GetLang.
 */
#include "internal/i18n/middleware.h"

#include <memory>
#include <unordered_set>

#include "internal/platform/text/text.h"

namespace nabix::i18n {
namespace {

struct State {
  LocaleConfig config;
  std::unordered_set<std::string> lower;  // supported_langs, lower-cased
};

// Whether ToLower(candidate) is one of the lower-cased languages. For an
// ASCII candidate (every path segment and query a client usually sends) the
// lower case is taken byte by byte, without a copy.
bool IsSupportedLower(const State& s, std::string_view candidate) {
  for (const char c : candidate) {
    // One non-ASCII byte sends the whole candidate to text::ToLower, because the folding below
    // changes A to Z and nothing else.
    if (static_cast<unsigned char>(c) >= 0x80) return s.lower.contains(text::ToLower(candidate));
  }
  for (const std::string& lower : s.lower) {
    if (lower.size() != candidate.size()) continue;
    bool same = true;
    for (size_t i = 0; i < lower.size() && same; ++i) {
      char c = candidate[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = lower[i] == c;
    }
    if (same) return true;
  }
  return false;
}

// The configured spelling of `candidate`, or "" when it is not supported.
std::string Supported(const State& s, std::string_view candidate) {
  if (candidate.empty() || !IsSupportedLower(s, candidate)) return {};
  for (const std::string& lang : s.config.supported_langs) {
    if (text::EqualFold(lang, candidate)) return lang;
  }
  return {};
}

// Strips the outer slashes, then cuts at the next one: "//zh-cn/post/" gives "zh-cn", and "/"
// gives an empty view. The view points into `path` and must not outlive it.
std::string_view FirstSegment(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.substr(0, path.find('/'));
}

}  // namespace

std::string MatchAcceptLanguage(std::string_view header,
                                const std::vector<std::string>& supported) {
  while (true) {
    const size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    part = part.substr(0, part.find(';'));
    const std::string tag = text::TrimSpace(part);
    const std::string lower = text::ToLower(tag);
    for (const std::string& lang : supported) {
      // The prefix test lets a regional tag select a plain language: "en-US" matches "en". With
      // both "zh" and "zh-TW" configured, the one listed first wins for "zh-TW".
      if (text::EqualFold(tag, lang) || lower.starts_with(text::ToLower(lang))) return lang;
    }
    if (comma == std::string_view::npos) return {};
    header.remove_prefix(comma + 1);
  }
}

LangResolver NewLangResolver(LocaleConfig config) {
  auto state = std::make_shared<State>();
  // Must run before the move below, which empties the list out of config.
  for (const std::string& lang : config.supported_langs) state->lower.insert(text::ToLower(lang));
  state->config = std::move(config);
  // Copies of this function share one State, which nothing writes to from here on.
  return [state](const http::Context& ctx) {
    const LocaleConfig& cfg = state->config;
    std::string lang = Supported(*state, FirstSegment(ctx.path()));
    if (lang.empty()) lang = Supported(*state, ctx.query("lang"));
    if (lang.empty() && !cfg.disable_accept_language) {
      const std::string accept(ctx.header("Accept-Language"));
      if (!accept.empty()) lang = MatchAcceptLanguage(accept, cfg.supported_langs);
    }
    if (lang.empty() && cfg.default_lang_func) lang = text::TrimSpace(cfg.default_lang_func());
    if (lang.empty()) lang = cfg.default_lang;
    return lang;
  };
}

http::Middleware LocaleMiddleware(LocaleConfig config) {
  return [resolve = NewLangResolver(std::move(config))](http::Context& ctx, http::Next next) {
    ctx.set_value(kLangKey, resolve(ctx));
    next();
  };
}

std::string GetLang(const http::Context& ctx) {
  const std::string* lang = ctx.value(kLangKey);
  return lang && !lang->empty() ? *lang : std::string("zh");
}

}  // namespace nabix::i18n
