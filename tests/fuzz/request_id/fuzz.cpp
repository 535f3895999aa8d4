// What a request's frame takes of a client's values for its log lines: the X-Request-Id it sends
// and any value it gives (a target, a path, a header's value), cut to a bound, and the mask of
// the credentials in a line of another program's log (nginx's) that holds them and of a streaming
// key in a request target. The first byte
// picks the bound of the cut; the rest is the value.
//
// What must hold: an id taken is the value itself, of at most 128 characters of the token's
// alphabet, and any other value gives a fresh id of 20 characters; a cut value is the value
// itself when within its bound, else a prefix of it no longer than the bound followed by the mark
// that names the value's length, and a cut of valid UTF-8 stays valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.h"
#include "common/http/http.h"
#include "common/http/mask.h"
#include "common/http/requestid.h"
#include "common/utf8.h"

namespace {

using zc::fuzz::Check;

bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

void RequestID(std::string_view value) {
  zc::http::Header h;
  h.Set("X-Request-Id", value);
  const std::string id = zc::http::RequestIDOf(h);
  if (zc::http::IsRequestIDToken(value)) {
    Check(id == value, "a token was not taken as it is");
    Check(!value.empty() && value.size() <= zc::http::kMostRequestIDBytes, "a token of the wrong length was taken");
    for (char c : value) Check(TokenChar(c), "a token with a character outside the alphabet was taken");
  } else {
    Check(id.size() == 20, "a value not taken did not give a fresh id");
    for (char c : id) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'), "a fresh id outside base32hex");
  }
}

void Cut(std::string_view value, size_t most) {
  const std::string out = zc::http::CutForLog(value, most);
  if (value.size() <= most) {
    Check(out == value, "a value within its bound was changed");
    return;
  }
  const std::string mark = "...(cut, " + std::to_string(value.size()) + " bytes in all)";
  Check(out.ends_with(mark), "a cut value has no mark naming its length");
  const std::string_view kept = std::string_view(out).substr(0, out.size() - mark.size());
  Check(kept.size() <= most, "a cut value keeps more than its bound");
  Check(value.starts_with(kept), "a cut value is not a prefix of the value");
  Check(most < 4 || kept.size() + 3 >= most, "a cut value lost more than one character's bytes");
  if (zc::utf8::Valid(value)) Check(zc::utf8::Valid(kept), "a cut of valid UTF-8 is not valid UTF-8");
}

// A line of another program's log with a credential put in a target's query among the input's
// words: the credential never survives the mask, and a masked line is masked as it stands.
void Masked(std::string_view value, size_t at) {
  std::string line(value);
  std::erase(line, '#');  // a fragment would end the query the credential is put in
  std::erase(line, 'Q');  // the input holds no copy of the credential of its own
  line.insert(at % (line.size() + 1), " /p?x=1&sign=QZXSECRETQZX ");
  const std::string out = zc::http::MaskLogLine(line);
  Check(out.find("QZXSECRETQZX") == std::string::npos, "a credential of a query survived the mask");
  Check(zc::http::MaskLogLine(out) == out, "a masked line was changed by a second mask");
}

// A request target with a streaming key after "streaming" and "keys" in one of the forms a client
// may slip into, between parts of the input: the key never survives the mask.
void MaskedKey(std::string_view value, uint8_t pick) {
  static constexpr std::string_view kForms[] = {"/streaming/keys/", "//Streaming/./KEYS//", "/streaming%2Fkeys%2f",
                                                "/streaming/x/../keys/", "/%73treaming/%6Beys/%2F/"};
  std::string rest(value);
  std::erase(rest, '?');  // the key stays in the path
  std::erase(rest, '#');
  std::erase(rest, 'Q');
  const size_t at = pick % (rest.size() + 1);
  const std::string target = rest.substr(0, at) + std::string(kForms[pick % std::size(kForms)]) + "QZXKEYQZX" + rest.substr(at);
  Check(zc::http::MaskRequestURI(target).find("QZXKEYQZX") == std::string::npos, "a streaming key survived the mask");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestID(rest);
  Cut(rest, data[0] % 64);
  Masked(rest, data[0]);
  MaskedKey(rest, data[0]);
  return 0;
}
