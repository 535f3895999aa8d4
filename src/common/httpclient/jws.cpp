#include "common/httpclient/jws.h"

#include <openssl/evp.h>

#include <memory>

#include "common/json/codec.h"
#include "common/jwt/jwt.h"

namespace zc::httpclient {

std::string Base64URL(std::string_view data) { return jwt::Base64URLEncode(data); }

std::string ClaimsJSON(const ZarnexNextClaims& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto time = [&](std::string_view k, int64_t v) {
    if (v != 0) {
      w.Key(k);
      w.Int(v);
    }
  };
  text("iss", c.Issuer);
  text("sub", c.Subject);
  text("aud", c.Audience);
  time("exp", c.ExpiresAt);
  time("nbf", c.NotBefore);
  time("iat", c.IssuedAt);
  text("jti", c.ID);
  w.Key("Type");
  w.String(c.Type);
  w.Key("Version");
  w.String(c.Version);
  w.Key("lgn");
  w.String(c.Login);
  w.EndObject();
  return out;
}

Result<std::string> CreateRS256JWTToken(const encryption::RSAKey& key, std::string_view claims_json) {
  if (!key.get() || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail(NewError("key is invalid"));
  std::string signing = Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims_json);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) != 1) {
    return Fail(NewError("crypto/rsa: signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) != 1) {
    return Fail(NewError("crypto/rsa: signing failed"));
  }
  sig.resize(len);
  return signing + "." + Base64URL(sig);
}

Result<std::string> CreateJWSToken(const encryption::RSAKey& key, std::chrono::seconds lifetime,
                                   std::string_view login) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ZarnexNextClaims c;
  c.Issuer = "thirdparty/Reroz";
  c.IssuedAt = now;
  c.ExpiresAt = now + lifetime.count();
  c.Version = "v1";
  c.Type = "vmssec";
  c.Login = std::string(login);
  return CreateRS256JWTToken(key, ClaimsJSON(c));
}

}  // namespace zc::httpclient
