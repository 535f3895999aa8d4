// Identity providers' key sets and the tokens signed with them, as the outside logins read them.
// The first byte picks the form:
//   0: the bytes are a published key set ({"keys": [...]}), read as the login clients read them;
//   1: the bytes are a token, checked against a set of one RSA and one P-256 key;
//   2: a header of the input and a payload, signed correctly with the P-256 key: only a header
//      naming an allowed algorithm may pass; the payload read unchecked must be the one signed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/jwt/jwks.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;

struct Keys {
  zc::jwt::PKey rsa, ec;
  zc::jwt::KeySet set;
};

const Keys& TestKeys() {
  static const Keys* keys = [] {
    auto k = new Keys;
    auto rsa = zc::jwt::GenerateRSAKey();
    auto ec = zc::jwt::GenerateP256Key();
    Check(rsa && ec, "test keys");
    k->rsa = *rsa;
    k->ec = *ec;
    auto rj = zc::jwt::PublicJWK(k->rsa, "r1", "RS256");
    auto ej = zc::jwt::PublicJWK(k->ec, "e1", "ES256");
    Check(rj && ej, "public keys");
    auto set = zc::jwt::KeySet::Parse(R"({"keys":[)" + *rj + "," + *ej + "]}");
    Check(set && set->Keys().size() == 2, "a key set of two published keys does not read back");
    k->set = *set;
    return k;
  }();
  return *keys;
}

const std::vector<std::string> kAlgs = {"RS256", "ES256"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = TestKeys();
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      (void)zc::jwt::KeySet::Parse(in.ConsumeRemainingBytesAsString());
      break;
    }
    case 1: {
      const std::string token = in.ConsumeRemainingBytesAsString();
      (void)zc::jwt::VerifyJWS(token, keys.set, kAlgs);
      (void)zc::jwt::UnverifiedPayload(token);
      break;
    }
    case 2: {
      const std::string header = in.ConsumeRandomLengthString(256);
      const std::string payload = in.ConsumeRemainingBytesAsString();
      auto token = zc::jwt::SignJWS(header, payload, keys.ec, "ES256");
      if (!token) break;
      auto verified = zc::jwt::VerifyJWS(*token, keys.set, kAlgs);
      if (verified) {
        Check(verified->PayloadJSON == payload, "a verified token gives another payload than was signed");
        Check(header.find("ES256") != std::string::npos || header.find("RS256") != std::string::npos,
              "a token whose header names no allowed algorithm passed");
      }
      auto unchecked = zc::jwt::UnverifiedPayload(*token);
      Check(unchecked && *unchecked == payload, "the unchecked payload is not the one signed");
      break;
    }
  }
  return 0;
}
