/*
 * Turns a search text into the texts it may have meant under other keyboard layouts, and brings
 * plate texts to Latin capitals. The layout table becomes one dictionary per layout; Create builds
 * a forward and a reverse Replacer from it, and the switcher keeps such a pair for each layout
 * name. A search runs through the reverse replacers first, then, for a default layout other than
 * "en", through that layout's forward one. Create and the plate code share the UTF-8 upper-casing
 * in the second half.
 */
#include "cloud/util/keyboardlayout/keyboardlayout.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

namespace zc::keyboardlayout {
namespace {

// Must equal the number of names in LayoutNames(), which Dictionaries() indexes up to this bound.
constexpr size_t kLayouts = 9;

// One US text with its counterpart in each layout. The cells must follow the order of
// LayoutNames(), because the two are matched by index alone.
struct Row {
  const char* key;
  std::array<const char*, kLayouts> cells;
};

const Row kRows[] = {
#include "cloud/util/keyboardlayout/layouts.inc"
};

// Dictionaries built once: layout name -> (US text, layout text) in table order.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& Dictionaries() {
  static const auto dicts = [] {
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> d;
    for (size_t l = 0; l < kLayouts; ++l) {
      auto& entries = d[LayoutNames()[l]];
      for (const auto& row : kRows) {
        // An empty cell gives no pair; as a pair it would make FromEn delete the key's text. Row
        // order is kept because Replacer lets the earlier pair win.
        if (row.cells[l][0] != '\0') entries.emplace_back(row.key, row.cells[l]);
      }
    }
    return d;
  }();
  return dicts;
}

// converters_ holds an entry for each name in LayoutNames(), and the default is "en" or one of
// those names. NewKBLayout ensures both, so the at() calls find their key.
class kblayout : public KBLayoutSwitcher {
 public:
  kblayout(std::map<std::string, std::shared_ptr<const Converter>> converters, std::string default_language)
      : converters_(std::move(converters)), defaultSearchLanguage_(std::move(default_language)) {}

  std::vector<std::string> GetSearchStringOptions(std::string_view text) const override {
    std::vector<std::string> options{std::string(text)};
    for (const auto& name : LayoutNames()) options.push_back(converters_.at(name)->ToEn(text));
    options = Distinct(options);
    if (defaultSearchLanguage_ == "en") return options;
    const auto& conv = converters_.at(defaultSearchLanguage_);
    // The count is taken before the loop because the loop appends to the same vector: just the
    // texts gathered so far are converted, not the new ones.
    size_t n = options.size();
    for (size_t i = 0; i < n; ++i) options.push_back(conv->FromEn(options[i]));
    return Distinct(options);
  }

 private:
  static std::vector<std::string> Distinct(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& s : in) {
      // insert reports whether the text is new, so the first occurrence keeps its place and the
      // original text stays in front.
      if (seen.insert(s).second) out.push_back(s);
    }
    return out;
  }

  std::map<std::string, std::shared_ptr<const Converter>> converters_;
  std::string defaultSearchLanguage_;
};

}  // namespace

// Indices go into each bucket in ascending order, which preserves the priority of the pairs. An
// empty source is left out: it has no first byte, and a match on it would never advance the scan.
Replacer::Replacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)), by_first_byte_(256) {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (!pairs_[i].first.empty()) by_first_byte_[static_cast<uint8_t>(pairs_[i].first[0])].push_back(i);
  }
}

std::string Replacer::Replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::pair<std::string, std::string>* hit = nullptr;
    for (size_t idx : by_first_byte_[static_cast<uint8_t>(text[i])]) {
      // The first match wins, not the longest: with the pairs a to 1 and ab to 2, the text "ab"
      // becomes "1b".
      if (text.substr(i).starts_with(pairs_[idx].first)) {
        hit = &pairs_[idx];
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->second;
      i += hit->first.size();
    } else {
      // A character without a pair is copied byte by byte, so a multi-byte one comes through
      // unchanged.
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

const std::vector<std::string>& LayoutNames() {
  static const std::vector<std::string> names = {"ru", "by", "uk", "kk", "de", "es", "fa", "he", "kr"};
  return names;
}

Result<std::shared_ptr<const Converter>> Create(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = Dictionaries().find(lower);
  if (it == Dictionaries().end()) return Fail(NewError("keyboard layout not found"));
  // The dictionary's own pairs come before the upper-cased ones, so that where an upper-cased
  // pair collides with an entry of its own (ru: "Х" from "[" upper-cased and from "{"; kr: "Q"
  // from "q" upper-cased and from "Q"), the entry wins.
  std::vector<std::pair<std::string, std::string>> forward, reverse;
  for (const auto& [k, v] : it->second) {
    forward.emplace_back(k, v);
    reverse.emplace_back(v, k);
  }
  // Lets capitals convert even where the table lists just the small letter.
  for (const auto& [k, v] : it->second) {
    forward.emplace_back(util::ToUpperUnicode(k), util::ToUpperUnicode(v));
    reverse.emplace_back(util::ToUpperUnicode(v), util::ToUpperUnicode(k));
  }
  return std::make_shared<const Converter>(Replacer(std::move(forward)), Replacer(std::move(reverse)));
}

Result<std::shared_ptr<const KBLayoutSwitcher>> NewKBLayout(std::string_view default_layout) {
  std::string def = default_layout.empty() ? "en" : std::string(default_layout);
  std::map<std::string, std::shared_ptr<const Converter>> converters;
  for (const auto& name : LayoutNames()) {
    auto c = Create(name);
    if (!c) return Fail(c.error());
    converters[name] = *c;
  }
  // The name is compared as given, so "RU" is refused here although Create would lower-case it.
  if (def != "en" && !converters.contains(def)) {
    return Fail(NewError("keyboard layout not found, check DEFAULT_SEARCH_LANGUAGE value in env vars"));
  }
  return std::make_shared<const kblayout>(std::move(converters), def);
}

}  // namespace zc::keyboardlayout

namespace zc::util {
namespace {

// Decodes one UTF-8 character at s[i]; invalid bytes come back as themselves with length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<uint8_t>(s[i]);
  // Also checks the bounds, so a character cut off at the end of the text falls through to the
  // raw-byte case.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xc0) == 0x80; };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // 0xc0 and 0xc1 are excluded since they could only start overlong forms of ASCII. Example: 0xD0
  // 0x96 gives (0x10 << 6) | 0x16 = 0x416, the letter Ж.
  if (b0 >= 0xc2 && b0 < 0xe0 && cont(1)) {
    len = 2;
    return ((b0 & 0x1fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3fu);
  }
  if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
    len = 3;
    return ((b0 & 0x0fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3fu) << 6) | (static_cast<uint8_t>(s[i + 2]) & 0x3fu);
  }
  if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b0 & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3fu) << 12) |
           ((static_cast<uint8_t>(s[i + 2]) & 0x3fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3fu);
  }
  // The four-byte branch yields at most 0x13FFFF, so this marker cannot collide with a decoded
  // value.
  len = 1;
  return 0xFFFFFFFF;  // not a character: copied through as the raw byte
}

// The inverse of DecodeRune: 0x416 takes the two-byte branch and gives 0xD0 0x96 again.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The C library's Unicode tables, through a locale of our own (thread-safe, independent of the
// process locale).
locale_t UnicodeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // If "C.UTF-8" is not available, the "C" locale still gives towupper_l a valid handle, but it
    // need not map letters beyond ASCII.
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t ToUpperRune(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UnicodeLocale()));
}

// The keys are Cyrillic capitals and the values Latin ones, so callers must upper-case a character
// before the lookup.
const std::map<char32_t, char>& PlateLetters() {
  static const std::map<char32_t, char> m = {
      {U'А', 'A'}, {U'В', 'B'}, {U'Е', 'E'}, {U'К', 'K'}, {U'М', 'M'}, {U'Н', 'H'},
      {U'О', 'O'}, {U'Р', 'P'}, {U'С', 'C'}, {U'Т', 'T'}, {U'У', 'Y'}, {U'Х', 'X'},
  };
  return m;
}

// Tests the character as typed, which is why both cases of each letter are listed.
bool Refused(char32_t c) {
  static const std::u32string kRefused =
      U"БбГгДдЁёЖжЗзИиЙйЛлПпФфЦцЧчШшЩщЪъЫыЬьЭэЮю"
      U"%!&()@#$^=+\";:<>.,/|\\№_}{[]";
  return kRefused.find(c) != std::u32string::npos;
}

}  // namespace

std::string ToUpperUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = DecodeRune(text, i, len);
    // An invalid byte is kept as it is, so malformed input is neither dropped nor reported.
    if (c == 0xFFFFFFFF) out.push_back(text[i]);
    else AppendRune(out, ToUpperRune(c));
    i += len;
  }
  return out;
}

Result<std::string> ReplaceCyrillicLetters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = DecodeRune(text, i, len);
    if (c == 0xFFFFFFFF) {
      out.push_back(text[i]);
      i += len;
      continue;
    }
    // Upper-casing first lets small letters match too: Cyrillic "а123вс" becomes Latin "A123BC".
    if (auto it = PlateLetters().find(ToUpperRune(c)); it != PlateLetters().end()) {
      out.push_back(it->second);
    } else if (Refused(c)) {
      std::string shown(text.substr(i, len));
      if (shown == "\\") shown = "\\\\";
      return Fail(NewError(fmt::format("incorrect symbol '{}' in plate number", shown)));
    } else {
      // What is neither mapped nor refused, such as digits, Latin letters, blanks and hyphens, is
      // kept.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  // Latin letters were copied as typed, so this last pass raises them: "a1" becomes "A1".
  return ToUpperUnicode(out);
}

}  // namespace zc::util
