// The older APIs' parameter getters and the text helpers that take what users type: a request
// made of the input (query string, form body of one of the form types, header fields, path
// values) read with every getter under a few names, then a text of the input through the UTF-8
// cleaning, the SQL LIKE escaping, the e-mail check, the licence-plate normalisation, the Unicode
// upper case and the keyboard-layout search variants.
//
// What must hold besides "no crash, no sanitizer report": cleaned text is valid UTF-8 and a valid
// text is left as it is; an escaped LIKE pattern unescapes to the text; upper case and layout
// conversions of valid UTF-8 stay valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/util/keyboardlayout/keyboardlayout.h"
#include "cloud/util/params/params.h"
#include "cloud/util/text.h"

namespace {

void Fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "%s: \"%.*s\"\n", what.c_str(), static_cast<int>(input.size()), input.data());
  std::abort();
}

// Whether s is valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string UnescapeLike(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

const std::shared_ptr<const zc::keyboardlayout::KBLayoutSwitcher>& Switcher(size_t i) {
  static const auto* all = [] {
    auto* v = new std::vector<std::shared_ptr<const zc::keyboardlayout::KBLayoutSwitcher>>();
    for (std::string name : {"en", "ru", "de", "he", "kr"}) {
      auto s = zc::keyboardlayout::NewKBLayout(name);
      if (!s) Fail("no layout", name);
      v->push_back(*s);
    }
    return v;
  }();
  return (*all)[i % all->size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  zc::http::Request r;
  r.method = in.PickValueInArray({"GET", "POST", "PUT", "PATCH", "DELETE"});
  r.raw_query = in.ConsumeRandomLengthString(256);
  const char* type = in.PickValueInArray({"application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                                          "multipart/form-data", "text/plain", ""});
  if (*type) r.header.Set("Content-Type", type);
  for (int h = in.ConsumeIntegralInRange(0, 3); h > 0; --h) {
    r.header.Add(in.PickValueInArray({"X-Id", "x-id", "X-Real-IP", "X-Forwarded-For"}), in.ConsumeRandomLengthString(48));
  }
  for (int p = in.ConsumeIntegralInRange(0, 2); p > 0; --p) {
    r.params.push_back({in.PickValueInArray({"id", "from"}), in.ConsumeRandomLengthString(32)});
  }
  r.remote_addr = "10.0.0.1:1000";
  r.body = in.ConsumeRandomLengthString(1024);

  for (std::string_view name : {"id", "from", "ids", "flag", "X-Id"}) {
    (void)zc::util::GetPathInt64ParamEnsure(r, name);
    (void)zc::util::GetPathInt64Param(r, name, -1);
    (void)zc::util::GetPostParamStringEnsure(r, name);
    (void)zc::util::GetPostParamTimeEnsure(r, name);
    (void)zc::util::GetPostParamInt64Ensure(r, name);
    (void)zc::util::GetPostParamBool(r, name);
    (void)zc::util::GetHeaderInt64Ensure(r, name);
    (void)zc::util::GetHeaderStringEnsure(r, name);
    (void)zc::util::GetGetStringParam(r, name, "d");
    (void)zc::util::GetGetBoolParam(r, name);
    (void)zc::util::GetGetInt64Param(r, name, -1);
    (void)zc::util::GetGetInt64ParamEnsure(r, name);
    (void)zc::util::GetGetInt64ParamManyValuesEnsure(r, name);
  }
  (void)zc::util::GetClientIP(r);

  const int64_t number = in.ConsumeIntegral<int64_t>();
  (void)zc::util::FormatFileSize(number);
  const size_t layout = in.ConsumeIntegral<uint8_t>();
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string clean = zc::util::CleanUTF8(text);
  if (!ValidUTF8(clean)) Fail("cleaned text is not valid UTF-8", text);
  const bool valid = ValidUTF8(text);
  if (valid && clean != text) Fail("a valid text was changed by cleaning", text);
  if (UnescapeLike(zc::util::EscapeLikePattern(text)) != text) Fail("LIKE escaping does not undo", text);
  (void)zc::util::ValidateEmail(text);
  (void)zc::util::Underscore(text);
  (void)zc::util::ReplaceCyrillicLetters(text);
  const std::string upper = zc::util::ToUpperUnicode(text);
  if (valid && !ValidUTF8(upper)) Fail("upper case of valid UTF-8 is not valid", text);
  for (const auto& option : Switcher(layout)->GetSearchStringOptions(text)) {
    if (valid && !ValidUTF8(option)) Fail("a layout variant of valid UTF-8 is not valid", text);
  }
  return 0;
}
