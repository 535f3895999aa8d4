// The unsubscribe token of FCM pushes as it comes back in the link's query. The first byte picks
// the form:
//   0: the rest is the token text as it stands: reading it never succeeds without the key;
//   1: the rest is the plain text, sealed with the right key, so the reader of its four parts is
//      reached; what it accepts names a device token and three numbers that write back to a text
//      of four parts again;
//   2: the rest is a device token: a token made for it reads back to the same device, user and
//      domain, unless the device token is empty or holds the separator "|".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cloud/service/notification/payloads.h"
#include "common/crypto/encryption.h"
#include "fuzz/check.h"

namespace {

using zc::service::notification::PayloadBuilder;

const std::shared_ptr<const zc::encryption::AESGCM>& Cipher() {
  static const auto cipher =
      *zc::encryption::NewAESGCMFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return cipher;
}

const PayloadBuilder& Builder() {
  static const auto* b = new PayloadBuilder(
      {.base_path = "https://cloud.test", .cipher = Cipher(), .log = zc::log::Logger(nullptr, zc::log::Level::Panic)});
  return *b;
}

using zc::fuzz::Check;

std::string Seal(std::string_view plain) {
  std::vector<uint8_t> nonce(12, 1);
  auto sealed = Cipher()->Seal(nonce, zc::encryption::AsBytes(plain));
  Check(sealed.has_value(), "sealing failed");
  nonce.insert(nonce.end(), sealed->begin(), sealed->end());
  std::string s = zc::encryption::Base64Encode(nonce);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = Builder().ParseUnsubscribeToken(rest);
      Check(!r.has_value(), "a token made without the key was read");
      break;
    }
    case 1: {
      auto r = Builder().ParseUnsubscribeToken(Seal(rest));
      if (r) {
        Check(!r->DeviceToken.empty(), "empty device token accepted");
        Check(r->DeviceToken.find('|') == std::string::npos, "device token with a separator accepted");
        const std::string again = fmt::format("{}|{}|{}|{}", r->DeviceToken, r->ExpiresAt, r->UserID, r->DomainID);
        Check(Builder().ParseUnsubscribeToken(Seal(again)).has_value(), "written form does not read back");
      }
      break;
    }
    default: {
      zc::model::UserDevice d;
      d.DeviceToken = rest;
      d.UserID = static_cast<int64_t>(size) * 7;
      d.DomainID = -static_cast<int64_t>(size);
      auto token = Builder().GenerateFCMUnsubscribeToken(d);
      Check(token.has_value(), "token not made");
      auto r = Builder().ParseUnsubscribeToken(*token);
      if (!rest.empty() && rest.find('|') == std::string::npos) {
        Check(r.has_value(), "token does not read back");
        Check(r->DeviceToken == rest && r->UserID == *d.UserID && r->DomainID == *d.DomainID, "token reads back changed");
      }
      break;
    }
  }
  return 0;
}
