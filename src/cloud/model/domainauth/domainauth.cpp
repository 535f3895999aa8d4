/*
 * Decides whether a request comes from a known domain and, if so, hands that domain to the later
 * handlers through the context. Both ways in, token and signature, load the domain through the
 * domain service and end in proceed; a failing path answers with an error and returns without
 * calling it. The signature path needs the stored domain first, since its secret is the key for
 * recomputing the expected signature.
 */
#include "cloud/model/domainauth/domainauth.h"

#include <map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cloud/errors/apperror.h"
#include "cloud/util/params/params.h"
#include "common/unavailable.h"

namespace zc::model {

namespace {

// Padding is kept, so the other side must send it too: ConstantTimeEqual refuses texts of
// different length.
std::string Base64URL(const unsigned char* data, size_t n) {
  // Four characters for every started group of three bytes: a 20-byte digest gives 4 * 7 = 28, a
  // 32-byte one 4 * 11 = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the
  // string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    else if (ch == '/') ch = '_';
  }
  return out;
}

std::string Sign(const EVP_MD* md, std::string_view secret, std::string_view payload) {
  // Large enough for the digests OpenSSL offers; HMAC reports in len how many bytes it really
  // filled, and only those are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  return Base64URL(mac, len);
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match before
  // it is called.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CalculateSign(std::string_view secret, std::string_view payload) {
  return Sign(EVP_sha1(), secret, payload);
}

std::string CalculateSignV2(std::string_view secret, std::string_view payload) {
  return Sign(EVP_sha256(), secret, payload);
}

std::tuple<std::string, std::string, Error> ExtractParamsForSign(const http::Values& form) {
  // The sorted map makes the payload independent of the order in which the form was sent. For b=2,
  // a=1, a=9, sign=x the payload is "12" and the signature "x".
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& p : form.Pairs()) byName[p.name].push_back(p.value);
  std::string payload;
  std::string sign;
  for (const auto& [name, values] : byName) {
    if (values.empty()) continue;
    if (name == "sign") {
      sign = values.front();
      continue;
    }
    payload += values.front();
  }
  return {payload, sign, Error()};
}

// The domain has to be in the context before Next, because the handlers that Next starts may read
// it there.
void DomainAuthHandler::proceed(ZCContext& c, std::shared_ptr<Domain> d) {
  c.SetDomain(std::move(d));
  c.Next();
  c.Abort();
}

void DomainAuthHandler::CheckDomainAuthorization(ZCContext& c) {
  const std::string token = c.GetAuthToken();
  if (!token.empty()) {
    checkDomainJWT(c, token);
    return;
  }
  CheckHmacV2(c);
}

// A token that parses is not enough: the domain it names must still be found, so a token of a
// deleted domain is refused.
void DomainAuthHandler::checkDomainJWT(ZCContext& c, const std::string& token) {
  auto claims = services->AuthService().ParseDomainToken(token);
  if (!claims) {
    c.Log().Error(fmt::format("fail to parse domain token in checkDomainJWT, with error: {}", claims.error().Message()));
    c.ResponseJSONError(apperror::ErrForbidden());
    return;
  }
  auto app = appcontext::NewAppContext(c.GetContext(), c.Log());
  auto domain = services->DomainService().FindByID(*app, claims->DomainID);
  // Two failures meet here: an error from the service, and a success that carries a null pointer.
  // The second gets a plain error of its own, so it is logged, whereas a domain that was simply
  // not found is not.
  if (!domain || !*domain) {
    Error err = domain ? NewError("domain service gave no domain") : domain.error();
    if (!zc::Is(err, store::ErrEntryNotFound())) {
      c.Log().Error(fmt::format("fail to find domain by ID during checkDomainJWT, with error: {}", err.Message()));
    }
    // A database that could not be had says nothing of the token: the installation is asked to
    // come again (503), never told that its domain is refused.
    c.ResponseJSONError(zc::Is(err, zc::ErrUnavailable()) ? err : apperror::ErrForbidden());
    return;
  }
  proceed(c, std::move(*domain));
}

// The lookup runs inside a transaction and the lambda passes the domain out through found, as its
// return value can carry only an error.
Result<std::shared_ptr<Domain>> DomainAuthHandler::loadDomainFromHeader(ZCContext& c) {
  auto id = util::GetHeaderInt64Ensure(c.Request(), kHeaderDomainID);
  if (!id) return Fail(id.error());
  auto app = appcontext::NewAppContext(c.GetContext(), c.Log());
  std::shared_ptr<Domain> found;
  Error err = services->TransactionService().DoInTransactionMode(*app, [&](DBContext& tx) -> Error {
    auto d = services->DomainService().FindByID(tx, *id);
    if (!d) return d.error();
    found = std::move(*d);
    return {};
  });
  if (err) return Fail(err);
  // A null domain without an error is reported as not found, which makes CheckHmacV2 answer it
  // with the forbidden error.
  if (!found) return Fail(WrapWithText("domain service gave no domain", {store::ErrEntryNotFound()}));
  return found;
}

void DomainAuthHandler::CheckHmacV2(ZCContext& c) {
  auto domain = loadDomainFromHeader(c);
  if (!domain) {
    // A domain that is not there (never was, or deleted) signs nothing: refused as a bad
    // signature is, as the domain-token check refuses its token.
    c.ResponseJSONError(zc::Is(domain.error(), store::ErrEntryNotFound()) ? apperror::ErrForbidden() : domain.error(),
                        true);
    return;
  }
  auto sign = util::GetHeaderStringEnsure(c.Request(), kHeaderSign);
  if (!sign) {
    c.ResponseJSONError(sign.error());
    return;
  }
  // The server has read the whole body; it stays in the request for the handlers after this.
  const http::Request& r = c.Request();
  // A copy, because the target is appended to it. Body {"a":1} with target /x?y=2 is signed as
  // {"a":1}/x?y=2, so the sender must join them in this order with nothing between.
  std::string payload = r.body;
  payload += r.target;
  const auto& secret = (*domain)->Secret;
  // A domain without a secret has nothing to sign with: an empty key would be anyone's.
  if (secret.empty()) {
    c.Log().WithField("domainId", (*domain)->ID).Warn("signed request refused: the domain has no secret");
    c.ResponseJSONError(apperror::ErrForbidden());
    return;
  }
  // The secret is raw bytes; passing its size explicitly keeps zero bytes inside it part of the
  // key.
  const std::string expected = CalculateSignV2(
      std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()), payload);
  if (!ConstantTimeEqual(expected, *sign)) {
    c.ResponseJSONError(apperror::ErrForbidden());
    return;
  }
  proceed(c, std::move(*domain));
}

}  // namespace zc::model
