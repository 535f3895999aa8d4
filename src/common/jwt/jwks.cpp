/*
 * Turns JWK sets into OpenSSL public keys and uses them to check compact JWS tokens, and also
 * signs tokens, makes or loads private keys and writes public keys as JWKs. KeySet::Parse builds
 * the keys that VerifyJWS tries one by one; a token passes through splitting, header decoding, the
 * algorithm check and the signature check before its payload is decoded. Signatures use SHA-256.
 * ES256 signatures are r||s in a token but DER in OpenSSL, so both signing and verifying convert
 * between the two forms.
 */
#include "common/jwt/jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "common/boostlib/json_parse.h"
#include "common/jwt/jwt.h"

namespace zc::jwt {

namespace {

// A stateless deleter that makes an OpenSSL free function part of the unique_ptr type, so early
// returns below release what they hold.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BN = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

// Takes over k: the caller must not free it afterwards.
PKey Own(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Result<std::string> B64Field(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return Fail(Errorf("missing {}", name));
  return Base64URLDecode(it->value().as_string());
}

// Unlike B64Field, a missing member and one that is not a string both read as empty, which callers
// treat as "not stated".
std::string Text(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Builds a public key from params, null on any failure. The params are only read here and stay the
// caller's to free.
PKey FromData(const char* type, OSSL_PARAM* params) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  return Own(out);
}

// The modulus and exponent are unsigned big-endian bytes in base64url, which is the form BN_bin2bn
// takes.
Result<PKey> RSAKey(const boost::json::object& o) {
  auto n = B64Field(o, "n");
  auto e = B64Field(o, "e");
  if (!n || !e) return Fail(NewError("rsa key without n or e"));
  // The builder keeps only pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must outlive that call.
  BN bn(BN_bin2bn(U(*n), static_cast<int>(n->size()), nullptr));
  BN be(BN_bin2bn(U(*e), static_cast<int>(e->size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return Fail(NewError("rsa key does not read"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = params ? FromData("RSA", params.get()) : nullptr;
  if (!key) return Fail(NewError("rsa key does not read"));
  return key;
}

Result<PKey> ECKey(const boost::json::object& o) {
  if (Text(o, "crv") != "P-256") return Fail(NewError("unsupported curve"));
  auto x = B64Field(o, "x");
  auto y = B64Field(o, "y");
  // Coordinates have a fixed width on P-256: one sent with its leading zero byte stripped, 31
  // bytes long, is refused rather than padded.
  if (!x || !y || x->size() != 32 || y->size() != 32) return Fail(NewError("ec key without x or y"));
  // The byte 04 marks an uncompressed point, so the whole is 1 + 32 + 32 = 65 bytes. As with the
  // RSA numbers, the builder refers to this buffer until the params are made.
  std::string point = "\x04" + *x + *y;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Fail(NewError("ec key does not read"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  auto key = params ? FromData("EC", params.get()) : nullptr;
  if (!key) return Fail(NewError("ec key does not read"));
  return key;
}

// Ties the algorithm to the key type, so an RSA key is not tried for ES256 nor an EC key for
// RS256. A key that states its own alg must match it exactly; one without alg is judged by type
// alone. Any other algorithm fits no key, even if the caller of VerifyJWS lists it.
bool Fits(const JWK& k, std::string_view alg) {
  if (!k.Alg.empty() && k.Alg != alg) return false;
  if (alg == "RS256") return k.Kty == "RSA";
  if (alg == "ES256") return k.Kty == "EC";
  return false;
}

// r||s (32 bytes each) to DER and back.
Result<std::string> RawToDER(std::string_view raw) {
  if (raw.size() != 64) return Fail(NewError("bad ES256 signature length"));
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(U(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(U(raw) + 32, 32, nullptr);
  // On success sig owns r and s, so they are freed by hand only on this failure path; BN_free
  // accepts null.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig.get(), r, s)) {
    BN_free(r);
    BN_free(s);
    return Fail(NewError("bad ES256 signature"));
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return Fail(NewError("bad ES256 signature"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> DERToRaw(std::string_view der) {
  const unsigned char* p = U(der);
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Fail(NewError("bad ECDSA signature"));
  // Both pointers are borrowed from sig and must not be freed.
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  // DER integers drop leading zeros, so each number is padded back to 32 bytes: r = 5 becomes 31
  // zero bytes and 05. A number too large for 32 bytes, as from a bigger curve, fails here.
  if (BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) != 32 ||
      BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) != 32) {
    return Fail(NewError("bad ECDSA signature"));
  }
  return out;
}

bool VerifyWith(const PKey& key, std::string_view alg, std::string_view data, std::string_view sig) {
  // Declared outside the branch because sig is pointed at it and read until the end of the
  // function.
  std::string der;
  if (alg == "ES256") {
    auto d = RawToDER(sig);
    if (!d) return false;
    der = std::move(*d);
    sig = der;
  }
  MDCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) return false;
  // Only 1 means a match; 0 is a wrong signature and a negative value another error.
  return EVP_DigestVerify(md.get(), U(sig), sig.size(), U(data), data.size()) == 1;
}

// Views into the token given to Split, which must outlive them.
struct Parts {
  std::string_view header, payload, signature, signingInput;
};

// Needs exactly two dots, though a segment may be empty. For "aa.bb.cc", d1 is 2 and d2 is 5, so
// signingInput is "aa.bb": the signature covers the encoded text, not the decoded bytes.
Result<Parts> Split(std::string_view token) {
  auto d1 = token.find('.');
  // A missing first dot is passed on as npos; npos + 1 would wrap to 0 and search from the start
  // again.
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(NewError("malformed jwt: token contains an invalid number of segments"));
  }
  return Parts{token.substr(0, d1), token.substr(d1 + 1, d2 - d1 - 1), token.substr(d2 + 1), token.substr(0, d2)};
}

// Writes the number in as few bytes as it needs, as JWK wants for n and e: 65537 gives the three
// bytes 01 00 01.
std::string BNText(const BIGNUM* bn) {
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return Base64URLEncode(out);
}

}  // namespace

Result<KeySet> KeySet::Parse(std::string_view json) {
  boost::system::error_code ec;
  auto v = boostjson::Parse(json, ec);
  if (ec || !v.is_object()) return Fail(Errorf("failed to decode keys: {}", ec ? ec.message() : "not an object"));
  auto it = v.as_object().find("keys");
  if (it == v.as_object().end() || !it->value().is_array()) return Fail(NewError("failed to decode keys: no keys"));
  KeySet set;
  for (const auto& k : it->value().as_array()) {
    if (!k.is_object()) continue;
    const auto& o = k.as_object();
    JWK jwk{Text(o, "kid"), Text(o, "kty"), Text(o, "alg"), nullptr};
    Result<PKey> key = jwk.Kty == "RSA" ? RSAKey(o) : jwk.Kty == "EC" ? ECKey(o) : Fail(NewError("unsupported"));
    // A key of another type or curve, or one that does not read, is skipped so that it cannot
    // spoil the rest of the set. The result may therefore be an empty set without an error.
    if (!key) continue;
    jwk.Key = std::move(*key);
    set.keys_.push_back(std::move(jwk));
  }
  return set;
}

// Checks neither header nor signature, so nothing in the result is proven; VerifyJWS is the one to
// use for that.
Result<std::string> UnverifiedPayload(std::string_view token) {
  auto parts = Split(token);
  if (!parts) return Fail(parts.error());
  auto payload = Base64URLDecode(parts->payload);
  if (!payload) return Fail(Errorf("malformed jwt payload: {}", payload.error()));
  return payload;
}

Result<VerifiedJWS> VerifyJWS(std::string_view token, const KeySet& keys, const std::vector<std::string>& algs) {
  auto parts = Split(token);
  if (!parts) return Fail(parts.error());
  auto header = Base64URLDecode(parts->header);
  if (!header) return Fail(Errorf("malformed jwt: {}", header.error()));
  boost::system::error_code ec;
  auto h = boostjson::Parse(*header, ec);
  if (ec || !h.is_object()) return Fail(NewError("malformed jwt: header is not a JSON object"));
  const std::string alg = Text(h.as_object(), "alg");
  const std::string kid = Text(h.as_object(), "kid");
  // The header is the token's own claim, so its alg counts only if the caller allows it; an empty
  // algs refuses every token.
  if (std::find(algs.begin(), algs.end(), alg) == algs.end()) {
    std::string want;
    for (const auto& a : algs) want += (want.empty() ? "" : ", ") + a;
    return Fail(Errorf("unexpected signature algorithm \"{}\"; expected [{}]", alg, want));
  }
  auto sig = Base64URLDecode(parts->signature);
  if (!sig) return Fail(Errorf("malformed jwt: {}", sig.error()));
  bool anyKey = false;
  for (const auto& k : keys.Keys()) {
    // With a kid in the header, only keys with that same kid are tried, and a key without one is
    // passed over. Without a kid, each fitting key is tried until one verifies.
    if (!Fits(k, alg) || (!kid.empty() && k.Kid != kid)) continue;
    anyKey = true;
    if (VerifyWith(k.Key, alg, parts->signingInput, *sig)) {
      auto payload = Base64URLDecode(parts->payload);
      if (!payload) return Fail(Errorf("malformed jwt: {}", payload.error()));
      return VerifiedJWS{std::move(*header), std::move(*payload)};
    }
  }
  // Tells a set that lacks the key, as after a key rotation, from a signature that no fitting key
  // confirms.
  if (!anyKey) return Fail(NewError("no key of the key set fits the token"));
  return Fail(NewError("failed to verify signature"));
}

// The key decides how the signature is made; alg only decides whether it is converted to r||s. It
// must therefore agree with the key and with the alg in headerJSON, which is signed as given.
Result<std::string> SignJWS(std::string_view headerJSON, std::string_view payloadJSON, const PKey& key,
                            std::string_view alg) {
  std::string input = Base64URLEncode(headerJSON) + "." + Base64URLEncode(payloadJSON);
  MDCtx md(EVP_MD_CTX_new());
  size_t n = 0;
  if (!md || !key || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &n, U(input), input.size()) <= 0) {
    return Fail(NewError("failed to sign token"));
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, U(input), input.size()) <= 0) {
    return Fail(NewError("failed to sign token"));
  }
  // A DER signature for P-256 may take 72 bytes but often comes out shorter, say 70; the unused
  // tail must go before it is parsed or encoded.
  sig.resize(n);
  if (alg == "ES256") {
    auto raw = DERToRaw(sig);
    if (!raw) return Fail(raw.error());
    sig = std::move(*raw);
  }
  return input + "." + Base64URLEncode(sig);
}

Result<PKey> ParsePrivateKeyPEM(std::string_view pem) {
  if (pem.find("-----BEGIN") == std::string_view::npos) return Fail(NewError("empty block after decoding"));
  // The BIO reads pem in place without copying it, so pem must stay alive until the key is read.
  std::unique_ptr<BIO, Free<BIO, BIO_free_all>> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!k) return Fail(NewError("failed to parse private key"));
  return Own(k);
}

Result<PKey> GenerateRSAKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) return Fail(NewError("failed to generate RSA key"));
  return Own(k);
}

Result<PKey> GenerateP256Key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return Fail(NewError("failed to generate EC key"));
  return Own(k);
}

// Writes only public members, even when key is a private key. Whatever is not RSA is handled as EC
// and labelled P-256, so other key types must not be passed.
Result<std::string> PublicJWK(const PKey& key, std::string_view kid, std::string_view alg) {
  boost::json::object o;
  o["kid"] = kid;
  o["alg"] = alg;
  o["use"] = "sig";
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    // Starting from null makes OpenSSL allocate the numbers, and lets the failure path free n even
    // when it was never read.
    BIGNUM *n = nullptr, *e = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
      BN_free(n);
      return Fail(NewError("failed to read RSA key"));
    }
    o["kty"] = "RSA";
    o["n"] = BNText(n);
    o["e"] = BNText(e);
    BN_free(n);
    BN_free(e);
  } else {
    BIGNUM *x = nullptr, *y = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y)) {
      BN_free(x);
      return Fail(NewError("failed to read EC key"));
    }
    // Coordinates keep their leading zeros, unlike n and e: ECKey refuses any that are not 32
    // bytes long.
    auto fixed = [](const BIGNUM* b) {
      std::string out(32, '\0');
      BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
      return Base64URLEncode(out);
    };
    o["kty"] = "EC";
    o["crv"] = "P-256";
    o["x"] = fixed(x);
    o["y"] = fixed(y);
    BN_free(x);
    BN_free(y);
  }
  return boost::json::serialize(o);
}

std::string AccessTokenHash(std::string_view accessToken) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(U(accessToken), accessToken.size(), d);
  // Only the left half of the digest, 16 of 32 bytes, is encoded, as OpenID Connect defines
  // at_hash for algorithms using SHA-256.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), SHA256_DIGEST_LENGTH / 2));
}

}  // namespace zc::jwt
