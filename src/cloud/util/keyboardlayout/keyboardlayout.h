// Keyboard-layout conversion of search texts, and the normalisation of licence-plate texts.
//
// A user who searches with the wrong layout switched on types Latin letters while meaning
// Cyrillic ones (or the reverse). GetSearchStringOptions turns a search text into the texts it
// could have meant, converting it between the US layout ("en") and nine other layouts: "ru",
// "by", "uk", "kk", "de", "es", "fa", "he", "kr".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zc::keyboardlayout {

// Replaces every occurrence of the pairs' sources, scanning left to right; at each position the
// first pair (in the order given) whose source starts there applies; replaced text is skipped.
class Replacer {
 public:
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs);
  std::string Replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::vector<size_t>> by_first_byte_;  // pair indices per first byte, in order
};

// The two replacers of one layout: US characters to the layout's, and back.
class Converter {
 public:
  Converter(Replacer from_en, Replacer to_en) : from_en_(std::move(from_en)), to_en_(std::move(to_en)) {}
  std::string FromEn(std::string_view text) const { return from_en_.Replace(text); }
  std::string ToEn(std::string_view text) const { return to_en_.Replace(text); }

 private:
  Replacer from_en_;
  Replacer to_en_;
};

// The converter of a layout; the name is lower-cased first. Error "keyboard layout not found"
// (also for "en", which has no dictionary).
Result<std::shared_ptr<const Converter>> Create(std::string_view name);

// The names of the nine dictionaries, in the order the switcher visits them.
const std::vector<std::string>& LayoutNames();

class KBLayoutSwitcher {
 public:
  virtual ~KBLayoutSwitcher() = default;
  // The text itself first, then its distinct US forms under each layout, then (when the default
  // layout is not "en") the default layout's forms of those; no entry twice.
  virtual std::vector<std::string> GetSearchStringOptions(std::string_view text) const = 0;
};

// A switcher with the given default layout ("en" when empty). An unknown or wrongly cased name
// fails with "keyboard layout not found, check DEFAULT_SEARCH_LANGUAGE value in env vars".
Result<std::shared_ptr<const KBLayoutSwitcher>> NewKBLayout(std::string_view default_layout);

}  // namespace zc::keyboardlayout

namespace zc::util {

// A licence-plate text in Latin capitals: the twelve Cyrillic letters that look like Latin ones
// become those, refused letters and punctuation fail with "incorrect symbol '%c' in plate number",
// and the result is upper-cased.
Result<std::string> ReplaceCyrillicLetters(std::string_view text);

// Unicode upper case of a UTF-8 text (simple case mapping, per character).
std::string ToUpperUnicode(std::string_view text);

}  // namespace zc::util
