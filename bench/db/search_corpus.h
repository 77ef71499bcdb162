// A generated site for the search benchmark: English, Chinese and mixed
// posts of realistic size (a document, its HTML, an excerpt), drafts among
// them, with planted words whose share of posts is known.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"

namespace nabix::bench {

// Planted words: the common ones in about 70 % of the posts of their
// language, the rare ones in three posts.
inline constexpr const char* kEnglishCommon = "system";
inline constexpr const char* kEnglishRare = "zephyrine";
inline constexpr const char* kChineseCommon = "数据库";  // inside runs: only the fallback finds it
inline constexpr const char* kChineseCommon2 = "架构";
inline constexpr const char* kChineseRare = "量子纠缠";

// All random choices come from one generator, so a post depends on the seed and on every call made
// before it, not on its number alone. Calling Make in another order, or adding a draw anywhere,
// changes all later posts.
class SearchCorpus {
 public:
  explicit SearchCorpus(uint32_t seed) : rng_(seed) {
    // No syllable has a y, so neither planted English word can arise by chance; it is in a post
    // only where Plant put it.
    static const char* kSyllables[] = {"ka", "lo", "mi", "ne", "ta", "ri", "so", "vu", "de", "pa",
                                       "gi", "on", "el", "ar", "us", "ix", "be", "co", "fu", "ha"};
    // Repeats are kept: about a third of the words have one syllable, with only 20 to choose from,
    // so these turn up more often in the text.
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      const int n = 1 + static_cast<int>(rng_() % 3);
      for (int j = 0; j < n; ++j) w += kSyllables[rng_() % 20];
      english_.push_back(w);
    }
    // None of the characters of the planted Chinese words is in this list, so generated text can't
    // contain those words by accident.
    static const char* kHan[] = {"的", "是", "在", "中", "国", "人", "大", "学", "生", "时",
                                 "开", "发", "网", "站", "内", "容", "管", "理", "服", "务",
                                 "器", "性", "能", "测", "试", "用", "户", "文", "章", "页",
                                 "面", "搜", "索", "引", "擎", "设", "计", "模", "板", "主"};
    for (int i = 0; i < 800; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 2);
      for (int j = 0; j < n; ++j) w += kHan[rng_() % 40];
      chinese_.push_back(w);
    }
  }

  // Inserts `count` posts in one transaction, each with its index row.
  Error Fill(db::DB& db, int count) {
    return db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
      for (int i = 1; i <= count; ++i) {
        models::Post p = Make(i);
        if (Error e = db::Create(tx, p); e) return e;
        // Has to follow Create, which gives the post its id, and come before the next Make, which
        // overwrites plain_.
        if (Error e = db::SyncPostFTS(tx, p.id, p.lang, p.title, plain_); e) return e;
      }
      return {};
    });
  }

  // Post `i` (1-based); its plain text is left in plain().
  models::Post Make(int i) {
    models::Post p;
    // Of 100 values, 0 to 24 give Chinese, 25 to 31 mixed text stored as zh-CN, 32 to 94 English
    // and 95 to 99 French. French is only a label: its text comes from the English word list.
    const int kind = static_cast<int>(rng_() % 100);
    const bool chinese = kind < 25;
    const bool mixed = kind >= 25 && kind < 32;
    p.lang = chinese ? "zh-CN" : (kind >= 95 ? "fr" : "en");
    if (mixed) p.lang = "zh-CN";
    p.type = rng_() % 20 == 0 ? "page" : "post";
    p.status = rng_() % 10 == 0 ? "draft" : "published";
    p.uuid = "uuid-" + std::to_string(i);
    p.translation_group_id = p.uuid;
    p.slug = "post-" + std::to_string(i);
    const bool common = rng_() % 100 < 70;
    // Posts 3, 11 and 17 are chosen, then one more in every 6,000 (6017, 12017 and so on). The
    // post's language decides which of the two rare words it gets.
    const bool rare = i % 6000 == 17 || i == 3 || i == 11;
    std::vector<std::string> paragraphs;
    const int paragraph_count = 4 + static_cast<int>(rng_() % 5);
    for (int k = 0; k < paragraph_count; ++k) {
      std::string s;
      if (chinese) {
        s = ChineseSentence(30 + static_cast<int>(rng_() % 40));
      } else if (mixed) {
        s = ChineseSentence(10) + " SQLite " + EnglishSentence(8) + " " + ChineseSentence(10);
      } else {
        s = EnglishSentence(40 + static_cast<int>(rng_() % 40));
      }
      paragraphs.push_back(std::move(s));
    }
    // Planting comes before the excerpt, plain text, HTML and JSON are built, so all of them are
    // made from the same paragraphs.
    if (common) {
      Plant(paragraphs, chinese || mixed ? std::string(kChineseCommon) : kEnglishCommon);
      if (chinese || mixed) Plant(paragraphs, kChineseCommon2);
    }
    if (rare) Plant(paragraphs, chinese || mixed ? kChineseRare : kEnglishRare);
    p.title = chinese ? ChineseSentence(6) : EnglishSentence(6);
    p.excerpt = paragraphs[0].substr(0, 150);
    plain_.clear();
    p.content_html.clear();
    // The paragraphs go into the JSON and HTML unescaped. This works because the word lists and
    // planted words have no quotes, backslashes, angle brackets or ampersands; a new word must
    // keep to that.
    std::string json = R"({"type":"doc","content":[)";
    for (size_t k = 0; k < paragraphs.size(); ++k) {
      if (k) {
        plain_ += '\n';
        json += ',';
      }
      plain_ += paragraphs[k];
      p.content_html += "<p>" + paragraphs[k] + "</p>";
      json +=
          R"({"type":"paragraph","content":[{"type":"text","text":")" + paragraphs[k] + R"("}]})";
    }
    json += "]}";
    p.content_json.raw = std::move(json);
    // A draft keeps published_at unset and also skips this draw.
    if (p.status == "published") {
      p.published_at = timefmt::FromUnix(1600000000 + static_cast<int64_t>(rng_() % 100000000));
    }
    // Creation times follow the post number, one minute apart: post 3 gets 1500000180.
    p.created_at = timefmt::FromUnix(1500000000 + i * 60);
    return p;
  }

  // The reference shows the text of the latest Make only; copy it to keep it longer.
  const std::string& plain() const { return plain_; }

 private:
  std::string EnglishSentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      // A skewed pick: low indexes are frequent.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // Cubing pulls the picks towards the start: u = 0.5 gives index 375 of 3,000, so half of all
      // words come from the first eighth of the list.
      s += english_[static_cast<size_t>(u * u * u * static_cast<double>(english_.size()))];
    }
    s += '.';
    return s;
  }

  std::string ChineseSentence(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // Squared, so a milder skew than in English: u = 0.5 gives index 200 of 800.
      s += chinese_[static_cast<size_t>(u * u * static_cast<double>(chinese_.size()))];
      // Words are joined without spaces, and a comma follows every twelfth, so a run has 24 to 36
      // characters. Titles of six words get none.
      if (i % 12 == 11) s += "，";
    }
    s += "。";
    return s;
  }

  void Plant(std::vector<std::string>& paragraphs, const std::string& word) {
    std::string& p = paragraphs[rng_() % paragraphs.size()];
    const bool latin = static_cast<unsigned char>(word[0]) < 0x80;
    size_t at = p.size() / 2;
    if (latin) {
      // The spaces around the word keep it a separate token. With no space in the second half, it
      // goes to the front of the paragraph.
      at = p.find(' ', at);
      if (at == std::string::npos) at = 0;
      p.insert(at, " " + word + " ");
    } else {
      // At a character boundary inside a run of ideographs.
      while (at < p.size() && (static_cast<unsigned char>(p[at]) & 0xC0) == 0x80) ++at;
      p.insert(at, word);
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> english_;
  std::vector<std::string> chinese_;
  std::string plain_;
};

}  // namespace nabix::bench
