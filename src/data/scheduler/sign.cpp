#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "data/scheduler/delivery.h"

namespace zc::data::scheduler {
namespace {

std::string URLSafe(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return b64;
}

// The URL-safe alphabet only: "+" and "/" belong to the standard one.
Result<encryption::Bytes> URLSafeDecode(std::string_view text) {
  std::string std_form(text);
  for (size_t i = 0; i < std_form.size(); ++i) {
    char& c = std_form[i];
    if (c == '+' || c == '/') return Fail(NewError(fmt::format("illegal base64 data at input byte {}", i)));
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return encryption::Base64Decode(std_form);
}

Error CheckKey(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return {};
  return NewError(fmt::format("crypto/aes: invalid key size {}", key.size()));
}

encryption::Bytes BytesOf(std::string_view s) { return encryption::Bytes(s.begin(), s.end()); }

}  // namespace

namespace {

// Where the double quote that opens text at `at` is closed (a backslash inside takes the next byte
// as it is), or npos when it is never closed.
size_t QuoteEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the blanks at `at` end (those utf8::TrimSpace trims).
size_t SkipBlanks(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  const std::string_view trimmed = utf8::TrimSpace(rest);
  return trimmed.empty() ? text.size() : at + static_cast<size_t>(trimmed.data() - rest.data());
}

// The address a trimmed piece names: between the first "<" after its quoted name (or the last "<"
// of a piece without one) and the ">" after it, trimmed, when it has both ("Bob <bob@x.test>");
// else the piece itself.
std::string_view AddressOf(std::string_view piece) {
  size_t open = std::string_view::npos;
  if (!piece.empty() && piece[0] == '"') {
    if (const size_t end = QuoteEnd(piece, 0); end != std::string_view::npos) open = piece.find('<', end + 1);
  }
  if (open == std::string_view::npos) open = piece.rfind('<');
  if (open == std::string_view::npos) return piece;
  const size_t close = piece.find('>', open + 1);
  if (close == std::string_view::npos) return piece;
  return utf8::TrimSpace(piece.substr(open + 1, close - open - 1));
}

}  // namespace

namespace {

bool NameOnly(std::string_view piece) { return piece.find_first_of("@<>") == std::string_view::npos; }

}  // namespace

std::vector<RecipientPiece> SplitRecipientPieces(std::string_view text) {
  // The pieces between separators, trimmed, each with the separator that ends it.
  struct Raw {
    std::string_view piece;
    char ends;
  };
  std::vector<Raw> raw;
  size_t start = 0;
  while (start <= text.size()) {
    // A quote that opens a piece holds its name, separators and all, when it is closed.
    size_t from = SkipBlanks(text, start);
    if (from < text.size() && text[from] == '"') {
      if (const size_t end = QuoteEnd(text, from); end != std::string_view::npos) from = end + 1;
    }
    size_t cut = text.find_first_of(",;", from);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view trimmed = utf8::TrimSpace(text.substr(start, cut - start));
    if (!trimmed.empty()) raw.push_back({trimmed, cut < text.size() ? text[cut] : '\0'});
    start = cut + 1;
  }
  // A name written "Last, First <address>" unquoted, as mail programs copy their lists: the pieces
  // with neither an address nor a bracket before the "," that follows them are the name of the
  // bracketed address they lead to.
  auto bracketed = [](std::string_view p) { return AddressOf(p).size() != p.size(); };
  std::vector<RecipientPiece> out;
  for (size_t i = 0; i < raw.size(); ++i) {
    size_t j = i;
    while (j + 1 < raw.size() && NameOnly(raw[j].piece) && raw[j].ends == ',') ++j;
    if (j > i && !(bracketed(raw[j].piece) && !NameOnly(raw[j].piece))) j = i;
    const std::string_view whole(raw[i].piece.data(),
                                 static_cast<size_t>(raw[j].piece.data() + raw[j].piece.size() - raw[i].piece.data()));
    if (const std::string_view address = AddressOf(raw[j].piece); !address.empty()) {
      out.push_back({std::string(whole), std::string(address)});
    }
    i = j;
  }
  return out;
}

std::string JoinRecipientPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // After a piece that is a name alone, ";": a "," would make it the name of the next.
    if (i > 0) out += NameOnly(pieces[i - 1]) ? ";" : ",";
    out += pieces[i];
  }
  return out;
}

std::vector<std::string> SplitAndTrimEmails(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : SplitRecipientPieces(text)) out.push_back(std::move(piece.address));
  return out;
}

Result<std::string> EncryptAESGCM(std::string_view key, std::string_view plain) {
  if (auto err = CheckKey(key); err) return Fail(Errorf("failed to create AES cipher: {}", err));
  encryption::AESGCM gcm(BytesOf(key));
  encryption::Bytes nonce(encryption::AESGCM::kNonceSize);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return Fail(Errorf("failed to read nonce: {}", NewError("the system's random source failed")));
  }
  auto sealed = gcm.Seal(nonce, BytesOf(plain));
  if (!sealed) return Fail(Errorf("failed to create AES-GCM: {}", sealed.error()));
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  return URLSafe(encryption::Base64Encode(nonce));
}

const Error& ErrSealRefused() {
  static const Error& e = *new Error(NewError("sealed text refused"));
  return e;
}

Result<std::string> DecryptAESGCM(std::string_view key, std::string_view text) {
  auto data = URLSafeDecode(text);
  if (!data) {
    return Fail(WrapWithText(fmt::format("failed to decode encrypted string: {}", data.error().Message()),
                             {data.error(), ErrSealRefused()}));
  }
  if (auto err = CheckKey(key); err) return Fail(Errorf("failed to create AES cipher: {}", err));
  if (data->size() < encryption::AESGCM::kNonceSize) {
    return Fail(WrapWithText("ciphertext too short", {ErrSealRefused()}));
  }
  encryption::AESGCM gcm(BytesOf(key));
  const std::span<const uint8_t> all(*data);
  auto plain = gcm.Open(all.first(encryption::AESGCM::kNonceSize), all.subspan(encryption::AESGCM::kNonceSize));
  if (!plain) {
    return Fail(WrapWithText(fmt::format("failed to decrypt ciphertext: {}", plain.error().Message()),
                             {plain.error(), ErrSealRefused()}));
  }
  return std::string(plain->begin(), plain->end());
}

Result<std::pair<std::string, std::string>> ParseTaskIDEmail(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Fail(NewError("invalid format, expected 'taskID:email'"));
  return std::pair<std::string, std::string>{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace zc::data::scheduler
