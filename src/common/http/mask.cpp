#include "common/http/mask.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/http/http.h"

namespace zc::http {

namespace {

constexpr std::array<std::string_view, 5> kMaskedQueryParams = {"authToken", "token", "uploaderSign", "sign",
                                                                "password"};
// The credentials of users, of the system's own services (the internal token, the uploader's and
// the VMS's request signs, the SCIM proxy's secret) and of tunnel connections.
constexpr std::array<std::string_view, 12> kMaskedHeaders = {
    "Authorization",    "Proxy-Authorization", "Cookie",       "Set-Cookie",
    "X-Reroz-Auth",     "X-Service-Token",     "X-Uploader-Sign", "X-ZarnexReroz-Sign",
    "X-Scim-Proxy-Token", "X-Reroz-Connkey",   "X-RerozClient-ConnKey", "X-Api-Key"};

template <size_t N>
bool Listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// The piece of a path segment as the router reads it, its escapes undone (as it came when they
// do not undo).
std::string Plain(std::string_view piece) {
  if (piece.find('%') == std::string_view::npos) return std::string(piece);
  auto plain = Unescape(piece, false);
  return plain ? std::move(*plain) : std::string(piece);
}

// The position of the next escaped slash ("%2F", either case) in segment from `from`; npos when none.
size_t EscapedSlash(std::string_view segment, size_t from) {
  for (size_t at = segment.find('%', from); at != std::string_view::npos; at = segment.find('%', at + 1)) {
    if (at + 2 < segment.size() && segment[at + 1] == '2' && (segment[at + 2] == 'F' || segment[at + 2] == 'f')) return at;
  }
  return std::string_view::npos;
}

// The path with the streaming key after "streaming/keys" masked. The names are read as a path
// cleaner and a lenient router would read them, so that no slip of a client's hands the key to
// the log: escapes undone, letter case ignored, empty and "." names skipped, ".." going back one,
// and an escaped slash parting names as a slash does. The rest of a segment from the name that
// holds the key on is masked; everything else stays as received.
void AppendMaskedPath(std::string& out, std::string_view path) {
  // The names read so far, less those that ".." took back: only whether the last two are
  // "streaming" and "keys" counts, so each is kept as 0 (another), 1 ("streaming") or 2 ("keys").
  std::vector<unsigned char> names;
  auto afterKeys = [&] { return names.size() >= 2 && names.back() == 2 && names[names.size() - 2] == 1; };
  for (size_t from = 0;;) {
    const size_t end = std::min(path.find('/', from), path.size());
    const std::string_view segment = path.substr(from, end - from);
    bool masked = false;
    for (size_t at = 0;;) {
      const size_t stop = std::min(EscapedSlash(segment, at), segment.size());
      const std::string name = Plain(segment.substr(at, stop - at));
      if (name == "..") {
        if (!names.empty()) names.pop_back();
      } else if (!name.empty() && name != ".") {
        if (!masked && afterKeys()) {
          out.append(segment.substr(0, at));
          out.append(kMask);
          masked = true;
        }
        names.push_back(EqualFold(name, "streaming") ? 1 : EqualFold(name, "keys") ? 2 : 0);
      }
      if (stop == segment.size()) break;
      at = stop + 3;
    }
    if (!masked) out.append(segment);
    if (end == path.size()) break;
    out += '/';
    from = end + 1;
  }
}

}  // namespace

bool IsMaskedQueryParam(std::string_view raw_name) {
  auto name = Unescape(raw_name, true);
  return Listed(kMaskedQueryParams, name ? std::string_view(*name) : raw_name);
}

bool IsMaskedHeader(std::string_view name) { return Listed(kMaskedHeaders, name); }

std::string MaskRequestURI(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  const size_t path_end = std::min(target.find_first_of("?#"), target.size());
  AppendMaskedPath(out, target.substr(0, path_end));
  // Values after any "?" are masked, even one that a client put in the fragment.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) {
    out.append(target.substr(path_end));
    return out;
  }
  out.append(target.substr(path_end, q + 1 - path_end));
  std::string_view query = target.substr(q + 1);
  std::string_view fragment;
  if (size_t hash = query.find('#'); hash != std::string_view::npos) {
    fragment = query.substr(hash);
    query = query.substr(0, hash);
  }
  bool first = true;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsMaskedQueryParam(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(fragment);
  return out;
}

std::string MaskLogLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t from = 0; from <= line.size();) {
    const size_t end = std::min(line.find_first_of(" \"", from), line.size());
    const std::string_view word = line.substr(from, end - from);
    std::string masked = MaskRequestURI(word);
    if (word.find('?') == std::string_view::npos && word.find('=') != std::string_view::npos) {
      masked = MaskRequestURI("?" + masked).substr(1);
    }
    out.append(masked);
    if (end == line.size()) break;
    out += line[end];
    from = end + 1;
  }
  return out;
}

std::string CutForLog(std::string_view value, size_t most) {
  if (value.size() <= most) return std::string(value);
  size_t keep = most;
  // Back to the first byte of a character, so that the part kept ends with a whole one.
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80 && most - keep < 3) --keep;
  std::string out(value.substr(0, keep));
  out += fmt::format("...(cut, {} bytes in all)", value.size());
  return out;
}

std::string LoggedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendMaskedPath(out, path);
  return out.size() <= kMostLoggedTargetBytes ? out : CutForLog(out, kMostLoggedTargetBytes);
}

std::string LoggedRequestURI(std::string_view target) {
  if (target.size() <= kMostLoggedTargetBytes) return MaskRequestURI(target);
  return CutForLog(MaskRequestURI(target), kMostLoggedTargetBytes);
}

}  // namespace zc::http
