#include "cloud/model/ldap_dn.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace zc::model {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The names and OIDs of the common attributes, by the short name they are written with.
struct KnownType {
  std::string_view name;
  std::string_view shortName;
};
constexpr std::array kKnownTypes{
    KnownType{"cn", "cn"},
    KnownType{"commonname", "cn"},
    KnownType{"2.5.4.3", "cn"},
    KnownType{"ou", "ou"},
    KnownType{"organizationalunitname", "ou"},
    KnownType{"2.5.4.11", "ou"},
    KnownType{"o", "o"},
    KnownType{"organizationname", "o"},
    KnownType{"2.5.4.10", "o"},
    KnownType{"dc", "dc"},
    KnownType{"domaincomponent", "dc"},
    KnownType{"0.9.2342.19200300.100.1.25", "dc"},
    KnownType{"uid", "uid"},
    KnownType{"userid", "uid"},
    KnownType{"0.9.2342.19200300.100.1.1", "uid"},
    KnownType{"l", "l"},
    KnownType{"localityname", "l"},
    KnownType{"2.5.4.7", "l"},
    KnownType{"st", "st"},
    KnownType{"stateorprovincename", "st"},
    KnownType{"2.5.4.8", "st"},
    KnownType{"street", "street"},
    KnownType{"streetaddress", "street"},
    KnownType{"2.5.4.9", "street"},
    KnownType{"c", "c"},
    KnownType{"countryname", "c"},
    KnownType{"2.5.4.6", "c"},
    KnownType{"sn", "sn"},
    KnownType{"surname", "sn"},
    KnownType{"2.5.4.4", "sn"},
    KnownType{"givenname", "givenname"},
    KnownType{"2.5.4.42", "givenname"},
    KnownType{"mail", "mail"},
    KnownType{"rfc822mailbox", "mail"},
    KnownType{"0.9.2342.19200300.100.1.3", "mail"},
};

// The short name of a common attribute (its values are matched without case), or nothing.
std::optional<std::string_view> KnownShortName(std::string_view lowerType) {
  for (const auto& k : kKnownTypes) {
    if (k.name == lowerType) return k.shortName;
  }
  return std::nullopt;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void SkipSpaces() {
    while (!AtEnd() && s_[i_] == ' ') ++i_;
  }

  // descr = ALPHA *(ALPHA / DIGIT / "-"); numericoid = number 1*("." number); in lower case.
  std::optional<std::string> Type() {
    const size_t start = i_;
    if (AtEnd()) return std::nullopt;
    if (IsAlpha(s_[i_])) {
      while (!AtEnd() && (IsAlpha(s_[i_]) || IsDigit(s_[i_]) || s_[i_] == '-')) ++i_;
    } else if (IsDigit(s_[i_])) {
      bool dot = true;  // a number must follow
      while (!AtEnd() && (IsDigit(s_[i_]) || s_[i_] == '.')) {
        if (s_[i_] == '.') {
          if (dot) return std::nullopt;
          dot = true;
        } else {
          dot = false;
        }
        ++i_;
      }
      if (dot) return std::nullopt;
    } else {
      return std::nullopt;
    }
    std::string out(s_.substr(start, i_ - start));
    for (char& c : out) c = Lower(c);
    return out;
  }

  // The value up to the next unescaped ",", ";" or "+" (or the end), escapes resolved and the
  // unescaped spaces at its end dropped; a "#" hex form as "#" and its hex digits in lower case.
  // hex is set for the latter.
  std::optional<std::string> Value(bool& hex) {
    hex = false;
    std::string out;
    if (!AtEnd() && s_[i_] == '#') {
      hex = true;
      out.push_back('#');
      ++i_;
      size_t digits = 0;
      while (!AtEnd() && HexValue(s_[i_]) >= 0) {
        out.push_back(Lower(s_[i_++]));
        ++digits;
      }
      if (digits == 0 || digits % 2 != 0) return std::nullopt;
      SkipSpaces();
      return out;
    }
    size_t keep = 0;  // the length up to the last byte that is no unescaped space
    while (!AtEnd()) {
      const char c = s_[i_];
      if (c == ',' || c == ';' || c == '+') break;
      if (c == '"' || c == '\0') return std::nullopt;
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return std::nullopt;
        const char n = s_[i_ + 1];
        const int hi = HexValue(n);
        if (hi >= 0) {
          if (i_ + 2 >= s_.size() || HexValue(s_[i_ + 2]) < 0) return std::nullopt;
          out.push_back(static_cast<char>(hi * 16 + HexValue(s_[i_ + 2])));
          i_ += 3;
        } else if (std::string_view(" \"#+,;<=>\\").find(n) != std::string_view::npos) {
          out.push_back(n);
          i_ += 2;
        } else {
          return std::nullopt;
        }
        keep = out.size();
        continue;
      }
      out.push_back(c);
      ++i_;
      if (c != ' ') keep = out.size();
    }
    out.resize(keep);
    return out;
  }

  // Consumes the given separator when it is next.
  bool Take(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A value of a common attribute as its matching rule sees it: lower case, and runs of spaces as
// one, with none at either end.
std::string Folded(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(Lower(c));
  }
  return out;
}

// A value in the one escaped form the canonical text uses.
void AppendEscaped(std::string& out, std::string_view v) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('\\');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else if (std::string_view("\"+,;<>\\=").find(static_cast<char>(c)) != std::string_view::npos ||
               (i == 0 && (c == '#' || c == ' ')) || (i + 1 == v.size() && c == ' ')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::optional<std::string> NormalLdapDN(std::string_view dn) {
  Reader r(dn);
  r.SkipSpaces();
  if (r.AtEnd()) return std::string();
  std::string out;
  while (true) {
    std::vector<std::string> avas;
    while (true) {
      r.SkipSpaces();
      auto type = r.Type();
      if (!type) return std::nullopt;
      r.SkipSpaces();
      if (!r.Take('=')) return std::nullopt;
      r.SkipSpaces();
      bool hex = false;
      auto value = r.Value(hex);
      if (!value) return std::nullopt;
      std::string ava;
      const auto known = KnownShortName(*type);
      ava += known ? std::string(*known) : *type;
      ava.push_back('=');
      if (hex) ava += *value;
      else AppendEscaped(ava, known ? Folded(*value) : *value);
      avas.push_back(std::move(ava));
      if (!r.Take('+')) break;
    }
    std::sort(avas.begin(), avas.end());
    for (size_t i = 0; i < avas.size(); ++i) {
      if (i > 0) out.push_back('+');
      out += avas[i];
    }
    if (r.AtEnd()) return out;
    if (!r.Take(',') && !r.Take(';')) return std::nullopt;
    out.push_back(',');
  }
}

std::string LdapDNKey(std::string_view dn) {
  if (auto n = NormalLdapDN(dn)) return std::move(*n);
  return std::string(dn);
}

}  // namespace zc::model
