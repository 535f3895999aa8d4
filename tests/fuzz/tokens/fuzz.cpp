// The cloud's bearer tokens as a client hands them in: the compact JWS reader (segments,
// Base64url, the header's algorithm, the HMAC), the claims reader behind the checks of every
// kind, and the unverified read that introspection uses to learn a token's kind. The first byte
// picks the form:
//   0: the bytes are the token as they stand;
//   1: the rest is a claims payload, signed correctly, so that the claims reader and the time
//      and kind checks are reached; the signed payload must come back byte for byte;
//   2: a header and a payload of the input, signed correctly with the right key: only a header
//      naming HS256 may pass, whatever else it says;
//   3: the rest is a claims payload signed with the empty key: no check passes it, neither the
//      service's nor one made with empty secrets.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/services/auth/service.h"
#include "common/jwt/jwt.h"
#include "fuzz/check.h"

namespace {

const std::string kSecret = "access-secret";

const zc::services::auth::Service& Tokens() {
  static const auto* service = [] {
    zc::services::auth::Settings s;
    s.AccessTokenSecret = kSecret;
    s.RefreshTokenSecret = kSecret;
    s.ShareTokenSecret = kSecret;
    s.DeviceTokenSecret = kSecret;
    return new zc::services::auth::Service(std::move(s), nullptr, nullptr);
  }();
  return *service;
}

using zc::fuzz::Check;

std::string SignWithHeader(const std::string& header, const std::string& payload) {
  std::string input = zc::jwt::Base64URLEncode(header) + "." + zc::jwt::Base64URLEncode(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + zc::jwt::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void ParseBoth(const std::string& token) {
  (void)Tokens().ParseAccessToken(token);
  (void)Tokens().ParseRefreshToken(token);
  (void)Tokens().ParseShareToken(token);
  (void)Tokens().ParseDeviceToken(token);
  // The unverified read never takes more than a token could hold, and a kind it reads from a
  // token that verifies is the kind the verified read finds.
  auto unverified = zc::services::auth::DecodeUnverified(token);
  if (token.size() > zc::services::auth::kMaxTokenBytes) Check(!unverified, "an oversized token was read");
  if (auto verified = Tokens().ParseDeviceToken(token)) {
    Check(unverified && unverified->Type == verified->Type, "the unverified kind differs from the verified one");
  }
}

const zc::services::auth::Service& EmptySecrets() {
  static const auto* service = new zc::services::auth::Service(zc::services::auth::Settings{}, nullptr, nullptr);
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const std::string token = in.ConsumeRemainingBytesAsString();
      ParseBoth(token);
      if (auto raw = zc::jwt::Base64URLDecode(token)) {
        Check(zc::jwt::Base64URLDecode(zc::jwt::Base64URLEncode(*raw)) == raw, "Base64url does not read back");
      }
      break;
    }
    case 1: {
      const std::string payload = in.ConsumeRemainingBytesAsString();
      const std::string token = zc::jwt::SignHS256(payload, kSecret);
      auto back = zc::jwt::VerifyHS256(token, kSecret);
      Check(back && *back == payload, "a token this module signed does not verify to its payload");
      Check(!zc::jwt::VerifyHS256(token, kSecret + "x"), "a token verified with another key");
      ParseBoth(token);
      break;
    }
    case 2: {
      const std::string header = in.ConsumeRandomLengthString(256);
      const std::string payload = in.ConsumeRemainingBytesAsString();
      const std::string token = SignWithHeader(header, payload);
      if (zc::jwt::VerifyHS256(token, kSecret)) {
        Check(header.find("HS256") != std::string::npos, "a token whose header does not name HS256 passed");
      }
      ParseBoth(token);
      break;
    }
    case 3: {
      const std::string token = zc::jwt::SignHS256(in.ConsumeRemainingBytesAsString(), "");
      Check(!zc::jwt::VerifyHS256(token, ""), "a token verified with the empty key");
      for (const auto* s : {&Tokens(), &EmptySecrets()}) {
        Check(!s->ParseAccessToken(token) && !s->ParseRefreshToken(token) && !s->ParseDomainToken(token) &&
              !s->ParseShareToken(token) && !s->ParseDeviceToken(token),
              "a token signed with the empty key passed a check");
      }
      break;
    }
  }
  return 0;
}
