/*
 * Translates a post by numbering its texts, sending them to the model as JSON dictionaries and
 * putting the answers back where the texts came from. TranslatePostContent copies the document,
 * CollectDocument and CollectHTML walk the copy and record a pointer to each translatable string,
 * and the batches are built from those records. Replies are gathered by segment ID, and WriteBack
 * stores them through the same pointers before rendering the HTML blocks. The copy, the parsed
 * fragments and the segment order must therefore stay put from collection until WriteBack is done.
 */
#include "internal/ai/translator.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/ai/engine.h"
#include "internal/platform/html/html.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::ai {
namespace {

constexpr std::string_view kCaller = "core:translate";
// The upper limit of segments in one request; 301 segments make 3 batches.
constexpr size_t kBatchSize = 150;

bool IsBlank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A text around its translatable core: the white space before and after it
// (Unicode white space, so NBSP and U+3000 too) goes back around the
// translation and never to the model.
struct SplitText {
  // The three parts joined give the original text again. A text of white space alone is held here,
  // with an empty core.
  std::string leading;
  std::string core;
  std::string trailing;
};

// Positions are byte offsets, moved on by whole runes so that a multi-byte space is never cut. For
// "  hi\n" core_begin stops at 2 and core_end at 4, giving "  ", "hi" and "\n"; white space
// between words stays in the core.
SplitText SplitWhitespace(std::string_view s) {
  size_t core_begin = s.size();
  size_t core_end = 0;
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s.substr(i));
    if (!text::IsSpace(r.rune)) {
      core_begin = std::min(core_begin, i);
      core_end = i + r.size;
    }
    i += r.size;
  }
  // core_begin still has its starting value, so no rune other than white space was seen.
  if (core_begin == s.size()) return {std::string(s), "", ""};
  return {std::string(s.substr(0, core_begin)),
          std::string(s.substr(core_begin, core_end - core_begin)),
          std::string(s.substr(core_end))};
}

// One translatable text: where it lives in the working copy, and its parts.
struct Segment {
  // Borrowed: points into a node's text, an HTML fragment or a block's source, and is written
  // through in WriteBack.
  std::string* slot;
  SplitText parts;
};

// An HTML block of the working copy, parsed; when it does not parse, its
// whole `source` is one segment.
struct HTMLBlock {
  compiler::PMNode* node;
  std::string source;
  std::optional<html::Fragment> fragment;
};

struct Collected {
  std::vector<Segment> segments;  // in counter order: segment k is "n_k"
  std::deque<HTMLBlock> blocks;   // a deque, so segments may point into it
};

// A blank text gets no segment and uses up no number, so it stays as it is.
void AddSegment(std::string* slot, Collected& out) {
  SplitText parts = SplitWhitespace(*slot);
  if (!parts.core.empty()) out.segments.push_back({slot, std::move(parts)});
}

bool IsAnyOf(std::string_view s, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

void CollectHTML(compiler::PMNode* node, const std::string& source, Collected& out) {
  HTMLBlock& block = out.blocks.emplace_back();
  block.node = node;
  // Copied because the segment for unparsed HTML needs a string it can write to, while `source`
  // refers to the node's shared attributes.
  block.source = source;
  Result<html::Fragment> parsed = html::ParseFragment(source);
  if (!parsed.ok()) {
    AddSegment(&block.source, out);
    return;
  }
  // The fragment moves into the block before pointers to its nodes are taken; pointers into
  // `parsed` would dangle once this function returns.
  block.fragment = std::move(*parsed);
  std::vector<html::Node>& nodes = block.fragment->nodes;
  // The nodes form one flat list in which an element's content follows it. Stepping by one enters
  // an element, and jumping to n.end passes over it with its content.
  for (size_t i = 0; i < nodes.size();) {
    html::Node& n = nodes[i];
    if (n.type == html::NodeType::kElement) {
      const std::string tag = text::ToLower(n.tag);
      if (IsAnyOf(tag, {"pre", "code", "style", "script"})) {
        i = n.end;
        continue;
      }
      if (tag == "img") {
        for (html::Attribute& attribute : n.attributes) {
          if (text::ToLower(attribute.name) == "alt" && !IsBlank(attribute.value)) {
            AddSegment(&attribute.value, out);
          }
        }
        i = n.end;
        continue;
      }
    } else if (n.type == html::NodeType::kText && !n.raw) {
      // Raw text (xmp, iframe, ...) is rendered unescaped: a translation
      // there could add markup, so it is left as it is.
      AddSegment(&n.text, out);
    }
    ++i;
  }
}

// The segments of a document in depth-first order, with a work list: a
// stored document may nest deeper than a thread's stack has frames for.
void CollectDocument(compiler::PMNode& root, Collected& out) {
  // Holds pointers into the tree, so no content list may grow or shrink during the walk.
  std::vector<compiler::PMNode*> pending{&root};
  while (!pending.empty()) {
    compiler::PMNode* node = pending.back();
    pending.pop_back();
    const std::string& type = node->type;
    if (type == "codeBlock" || type == "code_block") continue;
    if (type == "htmlBlock" || type == "customHtml" || type == "rawHtml") {
      const json::Value* html = node->Attr("html");
      if (html != nullptr && html->is_string() && !IsBlank(html->get_ref<const std::string&>())) {
        CollectHTML(node, html->get_ref<const std::string&>(), out);
      }
    } else if (type == "text" || (node->content.empty() && !node->text.empty())) {
      // Besides text nodes, this takes a node of another type that has text and no children.
      AddSegment(&node->text, out);
      continue;
    }
    // Pushed last to first, so the first child is popped next and its whole subtree is done before
    // its sibling. Segment numbers thus follow reading order.
    for (auto child = node->content.rbegin(); child != node->content.rend(); ++child) {
      pending.push_back(&*child);
    }
  }
}

// A reply value as text: strings as they are, numbers and booleans in their
// plain form (1, 2.5, true), anything else as compact JSON.
std::string ValueText(const json::Value& value) {
  // A model may answer a segment such as "2024" with a bare number; this keeps the answer usable.
  // Signed and unsigned integers are read apart so that values above the int64_t maximum survive.
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::Value::value_t::number_float:
      return json::FormatNumber(value.get<double>());
    default:
      return json::Marshal(value);
  }
}

// The reply's value of `key`; null when missing or null.
const json::Value* ReplyValue(const json::Value& reply, const std::string& key) {
  // A reply that is an array or a plain value counts as having no keys, so the texts stay
  // untranslated and no error is raised. The returned pointer lives as long as `reply`.
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return nullptr;
  return &*it;
}

// Builds the payload keys and looks up the answers, and must agree with the "n_X" form named in
// the system prompt.
std::string SegmentID(size_t k) { return "n_" + std::to_string(k); }

std::string SystemPrompt(std::string_view source_lang, std::string_view target_lang) {
  const std::string source = DescribeLangForPrompt(source_lang);
  const std::string target = DescribeLangForPrompt(target_lang);
  // The key names in the rules must match those TranslatePostContent writes and reads. This is a
  // format string, so a literal brace in the text would have to be doubled.
  return fmt::format(
      "You are a professional multilingual translator and localization engine. You translate "
      "a JSON dictionary of text segments from {0} to {1}.\n"
      "Rules:\n"
      "1. Keep the terminology accurate and technically correct, and make the text read "
      "naturally to native {2} readers.\n"
      "2. Return a strict JSON object with every key of the input; when the input has "
      "\"title\", add \"slug\" as well.\n"
      "3. When \"title\" is present, translate it and also give a URL-friendly \"slug\" for the "
      "target language: lower case, words separated by hyphens, only ASCII letters a-z, digits "
      "and hyphens; for non-Latin scripts transliterate or use concise English keywords "
      "(for example \"my-translated-post\").\n"
      "4. When \"excerpt\" is present, translate it.\n"
      "5. Never translate or remove code blocks, URLs, identifiers or HTML tags.\n"
      "6. Every \"n_X\" key of the input must be in the output with its translated value.\n"
      "7. Answer with the raw JSON only: no Markdown code fences, no notes, no conversation.",
      source, target, target);
}

// Writes the translations into the working copy; every HTML block is
// rendered back, translated or not.
void WriteBack(Collected& collected,
               const std::unordered_map<std::string, std::string>& translations) {
  // Segments are written first, because their slots lie in the fragments and sources that the
  // second loop turns into HTML.
  for (size_t k = 0; k < collected.segments.size(); ++k) {
    auto it = translations.find(SegmentID(k));
    // A missing or empty answer leaves the original text in its slot.
    if (it == translations.end() || it->second.empty()) continue;
    const SplitText& parts = collected.segments[k].parts;
    *collected.segments[k].slot = parts.leading + it->second + parts.trailing;
  }
  for (HTMLBlock& block : collected.blocks) {
    json::Value attrs = *block.node->attrs;  // a copy: attributes are shared
    // A block that didn't parse gets its source back, which by now holds the translation if there
    // was one.
    attrs["html"] = block.fragment ? html::Render(*block.fragment) : block.source;
    block.node->attrs = compiler::MakeAttrs(std::move(attrs));
  }
}

}  // namespace

std::string SanitizeSlug(std::string_view slug) {
  const std::string lowered = text::TrimSpace(text::ToLower(slug));
  std::string kept;
  // Goes byte by byte: the bytes of a non-ASCII character are outside the accepted ranges, so the
  // whole character disappears.
  for (char c : lowered) {
    if (c == ' ' || c == '_') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  const size_t first = kept.find_first_not_of('-');
  // Without this return, a text with nothing but hyphens left would reach substr with npos as its
  // start.
  if (first == std::string::npos) return "";
  kept = kept.substr(first, kept.find_last_not_of('-') - first + 1);
  std::string out;
  for (char c : kept) {
    // Dropped characters can leave hyphens side by side: "_Hello & World_" becomes
    // "-hello--world-", is trimmed to "hello--world" and ends as "hello-world".
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  return out;
}

std::string DescribeLangForPrompt(std::string_view code) {
  const std::string key = text::ToLower(text::TrimSpace(code));
  if (key == "de") return "German (de)";
  if (key == "es") return "Spanish (es)";
  if (key == "fr") return "French (fr)";
  if (key == "ja") return "Japanese (ja)";
  if (key == "ko") return "Korean (ko)";
  // The label repeats the code as the caller wrote it, keeping a regional form such as "en-GB";
  // the normalized key serves for matching alone.
  if (IsAnyOf(key, {"en", "en-us", "en-gb"})) return "English (" + std::string(code) + ")";
  if (IsAnyOf(key, {"zh", "zh-cn", "zh_cn", "zh-hans"})) return "Simplified Chinese (zh)";
  if (IsAnyOf(key, {"zh-tw", "zh-hk", "zh-hant"})) {
    return "Traditional Chinese (" + std::string(code) + ")";
  }
  return std::string(code);
}

Result<TranslationResult> Translator::TranslatePostContent(
    const ctx::Context& ctx, std::string_view source_lang, std::string_view target_lang,
    std::string_view title, std::string_view excerpt, const compiler::PMNode* document) const {
  if (engine == nullptr || !engine->IsEnabled()) {
    return errors::New("AI engine is not configured or disabled");
  }
  std::string source = text::TrimSpace(source_lang);
  if (source.empty()) source = "zh";
  std::string target = text::TrimSpace(target_lang);
  if (target.empty()) target = "en";

  // Segments point into the copy that becomes the result, so that writing
  // back follows exactly the walk that numbered them.
  std::optional<compiler::PMNode> copy;
  Collected collected;
  if (document != nullptr) {
    copy.emplace(*document);
    CollectDocument(*copy, collected);
  }

  const std::string system = SystemPrompt(source, target);
  const size_t count = collected.segments.size();
  // Rounds up, with a minimum of one so that title and excerpt are sent even without segments: 0
  // and 150 segments give 1 batch, 151 give 2.
  const size_t batches = std::max<size_t>(1, (count + kBatchSize - 1) / kBatchSize);
  std::unordered_map<std::string, std::string> translations;
  std::optional<json::Value> first_reply;
  for (size_t b = 0; b < batches; ++b) {
    json::OrderedValue payload = json::OrderedValue::object();
    if (b == 0) {
      if (!IsBlank(title)) payload["title"] = std::string(title);
      if (!IsBlank(excerpt)) payload["excerpt"] = std::string(excerpt);
    }
    const size_t from = b * kBatchSize;
    const size_t to = std::min(count, from + kBatchSize);
    for (size_t k = from; k < to; ++k) payload[SegmentID(k)] = collected.segments[k].parts.core;
    // Happens in the first batch when title and excerpt are blank and there are no segments. The
    // model is then not called and first_reply stays empty.
    if (payload.empty()) continue;
    Result<std::string> user = json::MarshalOrderedStrict(payload);
    if (!user.ok()) {
      return errors::Wrap("failed to marshal translation batch payload: %w", user.error());
    }
    Result<json::Value> reply = engine->GenerateJSON(ctx, kCaller, system, *user);
    if (!reply.ok()) {
      // One failed batch ends the translation, and the answers of earlier batches are discarded.
      return errors::Wrapf(reply.error(), "AI translation request failed (batch {}/{}): %w", b + 1,
                           batches);
    }
    // Looks up this batch's own IDs, so other keys the model may add are ignored.
    for (size_t k = from; k < to; ++k) {
      const std::string id = SegmentID(k);
      if (const json::Value* value = ReplyValue(*reply, id)) {
        // Trimmed because WriteBack adds the original outer white space; untrimmed answers would
        // double it.
        translations[id] = text::TrimSpace(ValueText(*value));
      }
    }
    // Moved after the loop above, which still reads the reply.
    if (b == 0) first_reply = std::move(*reply);
  }

  TranslationResult result;
  if (first_reply) {
    if (const json::Value* v = ReplyValue(*first_reply, "title")) {
      result.translated_title = text::TrimSpace(ValueText(*v));
    }
    if (const json::Value* v = ReplyValue(*first_reply, "slug")) {
      result.translated_slug = SanitizeSlug(ValueText(*v));
    }
    if (const json::Value* v = ReplyValue(*first_reply, "excerpt")) {
      result.translated_excerpt = text::TrimSpace(ValueText(*v));
    }
  }
  if (result.translated_title.empty()) {
    // With target "en" and title "Hallo" this gives "[EN] Hallo".
    result.translated_title = "[" + text::ToUpper(target) + "] " + std::string(title);
  }
  if (copy) {
    // Must come before the move below: moving creates a new root node, and a slot in the root's
    // own text would still point to the old one.
    WriteBack(collected, translations);
    result.translated_content_node = std::move(copy);
  }
  return result;
}

}  // namespace nabix::ai
