/*
 * Logs people in from SAML responses that saml::ServiceProvider has checked, in two ways.
 * SAMLAuthenticator tries a response against the configured customer providers and returns the
 * user at once. AzureSAMLRegistrationService works in steps: NewLoginRequest issues a request id
 * and a browser mark, RegisterUser takes the answer and parks the identity under that id, and
 * GetUserInfo hands it out to the same browser. Both spend the assertion through UsedAssertions,
 * after the checks on its content, so it logs in once. LoginRequestIDs keeps no list of what it
 * issued and recognises its ids by an HMAC.
 */
#include "cloud/services/auth/saml_logins.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "cloud/errors/apperror.h"
#include "common/crypto/encryption.h"
#include "common/http/cookies.h"
#include "common/http/http.h"
#include "common/strings.h"
#include "common/time/time.h"
#include "common/utf8.h"

namespace zc::services::auth {

namespace {

// The time between RegisterUser saving an identity and GetUserInfo collecting it. After 30 seconds
// the entry is gone and the login has to begin again.
constexpr auto kParkedLoginLifetime = std::chrono::seconds(30);
// The characters an account keeps of its e-mail (the users table's VARCHAR(100)).
constexpr size_t kAccountEmailChars = 100;
// Where the used assertions are remembered in Redis: "<prefix>:<assertion id>".
constexpr std::string_view kUsedAssertionsPrefix = "SAMLUsedAssertions";
// The most bytes of the identity provider's metadata that are read: one application's document,
// its certificates included, runs to tens of KiB.
constexpr size_t kMaxMetadataBytes = size_t{4} << 20;
// How far in the future a request id's issue time may lie (clocks of the back-end processes).
constexpr std::chrono::seconds kClockSkew{180};

int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives the client the general forbidden answer while the exact reason travels along as the cause.
Error Refused(const Error& cause) { return apperror::NewForbiddenError("error.forbidden", "error.forbidden", cause); }

// Raw DEFLATE (RFC 1951), as the HTTP-Redirect binding carries a message.
Result<std::string> Deflate(std::string_view in) {
  z_stream zs{};
  // The negative window size makes zlib write a raw stream without its header and checksum. With a
  // positive 15 it would add both, and the receiver of a redirect message does not expect them.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(NewError("saml: deflate does not start"));
  }
  // deflateBound needs the initialised stream, so it comes after deflateInit2. A buffer of that
  // size lets a single call with Z_FINISH complete; the text is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Tested only after deflateEnd, so the stream's memory is released on failure too.
  if (rc != Z_STREAM_END) return Fail(NewError("saml: deflate does not finish"));
  return out;
}

Error NotInAudience() {
  return apperror::NewForbiddenError("errors.user.login.saml.not.in.audience", "user login saml not in audience");
}

// A missing attribute and one with an empty value list both give an empty string, which the
// callers treat as not supplied.
std::string FirstValue(const saml::AssertionInfo& info, const std::string& name) {
  auto it = info.Values.find(name);
  return it == info.Values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// Callers compare against this one object with Is to tell a refused login from a failure of the
// store. It is never destroyed, so the reference holds until the process ends.
const Error& ErrAssertionReplayed() {
  static const Error& e = *new Error(NewError("saml: the assertion was used before"));
  return e;
}

const Error& ErrRequestNotIssued() {
  static const Error& e = *new Error(NewError("saml: the response answers no login request this back end issued"));
  return e;
}

const Error& ErrOtherBrowser() {
  static const Error& e = *new Error(NewError("saml: the login request was asked for by another browser"));
  return e;
}

// ---- used assertions ------------------------------------------------------------------------------

UsedAssertions::UsedAssertions(redis::ClientPtr redis, std::function<int64_t()> unixNow)
    : unixNow_(unixNow ? std::move(unixNow) : std::function<int64_t()>(&SystemUnixNow)) {
  // redis_ is filled only when a client was given, and Use chooses by that between the shared
  // store and the memory of this process. In memory, an assertion spent in one process is unknown
  // to the others.
  if (redis) redis_.emplace(std::move(redis));
}

Error UsedAssertions::Use(const Context& ctx, const std::string& assertionID, int64_t notOnOrAfter,
                          std::chrono::seconds skew) {
  // The clock is read once, so the end time and the lifetime derived from it agree.
  const int64_t now = unixNow_();
  // Kept until no check could take the assertion any more; at least a second.
  const int64_t until = std::max(notOnOrAfter + skew.count(), now + 1);
  if (redis_) {
    // Setting the key only if it does not exist makes the test and the record one step. With a
    // separate read and write, two back ends that got the same response together could both accept
    // it.
    auto set = redis_->CreateKeyWithExpireIfNotExist(ctx, std::string(kUsedAssertionsPrefix) + ":" + assertionID, "1",
                                                     std::chrono::seconds(until - now));
    // When Redis fails the login fails too, because without an answer nothing shows that the
    // assertion is unused.
    if (!set) return Errorf("failed remember used SAML assertion: {}", set.error());
    // False means the key was there before, so this assertion has already logged someone in.
    return *set ? Error() : ErrAssertionReplayed();
  }
  // The lock covers the look-up and the insertion together, so of two threads with the same
  // assertion only one finds it unused.
  std::lock_guard lock(mu_);
  // Those whose time is over go first: the memory holds only assertions still valid.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    auto it = memory_.find(expiries_.begin()->second);
    // The end in memory_ decides. If an assertion was recorded again with a later end, its older
    // entry in expiries_ goes without taking the record with it.
    if (it != memory_.end() && it->second <= now) memory_.erase(it);
    expiries_.erase(expiries_.begin());
  }
  if (auto it = memory_.find(assertionID); it != memory_.end() && it->second > now) return ErrAssertionReplayed();
  // Both containers must be updated together; a record without its entry in expiries_ would never
  // be removed.
  memory_[assertionID] = until;
  expiries_.emplace(until, assertionID);
  return {};
}

// ---- issued login requests ------------------------------------------------------------------------

Result<LoginRequestIDs> LoginRequestIDs::New(std::string_view keyHex) {
  auto key = encryption::HexDecode(keyHex);
  // Both failures give one message, which does not show the key. Sixteen bytes are 32 hex digits.
  if (!key || key->size() < 16) return Fail(NewError("the sensitive-data key is no key of at least 16 bytes in hex"));
  // A key of its own, derived for this use alone.
  constexpr std::string_view kLabel = "zarnexcloud azure saml login request id";
  unsigned char derived[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC under a fixed label yields a key that serves no other purpose, so the configured secret
  // is not used directly. Back ends with the same secret derive the same key and accept each
  // other's ids. Changing the label would make them refuse every id issued before.
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(kLabel.data()),
       kLabel.size(), derived, &len);
  // Copied out before the second HMAC, which writes into the same buffer.
  std::string idKey(reinterpret_cast<const char*>(derived), len);
  constexpr std::string_view kMarkLabel = "zarnexcloud azure saml login browser mark";
  // A second label gives the marks a key of their own. The request id travels through the browser
  // and the identity provider, and whoever sees it still cannot work out the mark that belongs to
  // it.
  HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), reinterpret_cast<const unsigned char*>(kMarkLabel.data()),
       kMarkLabel.size(), derived, &len);
  return LoginRequestIDs(std::move(idKey), std::string(reinterpret_cast<const char*>(derived), len));
}

// The mark is computed from the id, so nothing has to be stored to check it later. SHA-256 gives
// 32 bytes, hence 64 hex digits, the form that WithMark tests for.
std::string LoginRequestIDs::BrowserMark(std::string_view id) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), markKey_.data(), static_cast<int>(markKey_.size()), reinterpret_cast<const unsigned char*>(id.data()),
       id.size(), mac, &len);
  return encryption::HexEncode(std::span<const uint8_t>(mac, len));
}

// The browser may bring several marks, one for each login it has begun, and any of them may match.
// At most kMarksKept of them are considered.
bool LoginRequestIDs::Marks(std::string_view id, std::string_view marks) const {
  const std::string want = BrowserMark(id);
  bool found = false;
  for (std::string_view mark : http::KeptValues(marks, kMarksKept)) {
    // The lengths are compared first because CRYPTO_memcmp reads that many bytes from both sides.
    // Its running time does not depend on where the texts differ, and the loop goes on after a
    // match.
    found |= mark.size() == want.size() && CRYPTO_memcmp(want.data(), mark.data(), want.size()) == 0;
  }
  return found;
}

std::string LoginRequestIDs::WithMark(std::string_view marks, std::string_view mark) {
  // Only marks of the form this service writes (64 hex digits) are kept.
  return http::WithKeptValue(marks, mark, kMarksKept, [](std::string_view old) {
    return old.size() == 64 && old.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  });
}

std::string LoginRequestIDs::Mac(std::string_view text) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  // Keeps 16 of the 32 bytes, so the tag takes 32 hex digits and the request id stays short.
  // Issued counts on exactly this length.
  return encryption::HexEncode(std::span<const uint8_t>(mac, 16));
}

std::string LoginRequestIDs::Issue(int64_t nowUnix) const {
  uint8_t nonce[16];
  // Throws and does not return an error: without random bytes two requests of the same second
  // could get the same id.
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) throw std::runtime_error("saml: no random bytes for a request id");
  // The time is padded to 16 digits so that each part has a fixed place; 1700000000 becomes
  // 000000006553f100. The 32 digits of the nonce follow, which makes a body of 48.
  std::string body = fmt::format("{:016x}", static_cast<uint64_t>(nowUnix)) + encryption::HexEncode(nonce);
  // The underscore is needed because an XML ID may not begin with a digit. It is not part of the
  // text that the tag covers.
  return "_" + body + Mac(body);
}

bool LoginRequestIDs::Issued(std::string_view id, int64_t nowUnix) const {
  // Underscore, time, nonce and tag make 81 characters. The fixed length is checked first, so the
  // substr calls below cannot go out of range and the tag has the 32 characters that are compared.
  constexpr size_t kLength = 1 + 16 + 32 + 32;
  if (id.size() != kLength || id.front() != '_') return false;
  std::string_view body = id.substr(1, 48);
  std::string_view mac = id.substr(49);
  const std::string want = Mac(body);
  // The tag is verified before the time is decoded, so the time used below is one that Issue
  // wrote.
  if (CRYPTO_memcmp(want.data(), mac.data(), want.size()) != 0) return false;
  auto issued = encryption::HexDecode(body.substr(0, 16));
  if (!issued) return false;
  int64_t at = 0;
  // Puts the eight bytes together with the highest first, the reverse of the padded hex in Issue.
  for (uint8_t b : *issued) at = (at << 8) | b;
  // The issue time may lie up to 180 seconds ahead: at time 10000 an id from 10180 is accepted and
  // one from 10181 is not. Passing says nothing about earlier use, so the same id passes again
  // within its lifetime; using it once is ensured by UsedAssertions and by taking the parked
  // entry.
  return at <= nowUnix + kClockSkew.count() && nowUnix - at <= kRequestLifetime.count();
}

// ---- the customer's providers ---------------------------------------------------------------------

model::AuthUserInfo CustomerUserInfo(const std::string& customerID, std::string name, std::string_view mailDomain) {
  // An empty name falls back to the customer id, so an account made from this has a name to show.
  model::AuthUserInfo user;
  user.Name = name.empty() ? customerID : std::move(name);
  user.RODERCustomerID = customerID;
  user.Email = customerID + "@" + std::string(mailDomain);
  // The address is the operator's own, made from the customer id its provider or partner
  // vouches for: it finds the customer's account at every later login.
  user.EmailVerified = true;
  return user;
}

Result<std::unique_ptr<SAMLAuthenticator>> SAMLAuthenticator::New(const std::string& basePath,
                                                                  const std::string& prodPath,
                                                                  const CustomerSAMLSettings& settings,
                                                                  std::function<int64_t()> unixNow,
                                                                  std::shared_ptr<UsedAssertions> used) {
  std::vector<const CustomerIdP*> chosen;
  // A substring test decides the environment: the production provider is accepted only where the
  // base path contains prodPath, and there the two test providers are not.
  if (basePath.find(prodPath) != std::string::npos) {
    chosen = {&settings.Production};
  } else {
    chosen = {&settings.QualityTest, &settings.AcceptanceTest};
  }
  auto a = std::make_unique<SAMLAuthenticator>();
  a->mailDomain_ = settings.MailDomain;
  // A caller that has a shared record passes it in. Otherwise this object gets its own, which has
  // no Redis client and so remembers in memory.
  a->used_ = used ? std::move(used) : std::make_shared<UsedAssertions>(nullptr, unixNow);
  for (const CustomerIdP* idp : chosen) {
    // A provider without a certificate is left out, as nothing could be verified for it. If that
    // leaves none, the object is still returned and ProcessSAMLResponse refuses every response.
    if (idp->Certificate.empty()) continue;
    // The consumer URL must match, character for character, the destination and the recipient that
    // the provider writes, so basePath has to be the address known to it.
    auto sp = saml::ServiceProvider::New({.AssertionConsumerURL = basePath + "/api/v1/users/loginBySAML",
                                          .IdPEntityID = idp->Issuer,
                                          .IdPCertificates = {idp->Certificate},
                                          .UnixNow = unixNow});
    if (!sp) return Fail(Errorf("failed make SAML service provider for {}: {}", idp->Issuer, sp.error()));
    a->sps_.push_back(std::move(*sp));
  }
  return a;
}

Result<model::AuthUserInfo> SAMLAuthenticator::ProcessSAMLResponse(const Context& ctx,
                                                                   std::string_view base64Response) const {
  std::optional<saml::AssertionInfo> info;
  const saml::ServiceProvider* by = nullptr;
  // The first provider that accepts the response wins, and its settings are remembered because the
  // skew is needed below. The errors of the others are dropped, so the caller learns only that the
  // login is forbidden.
  for (const auto& sp : sps_) {
    auto got = sp->RetrieveAssertionInfo(base64Response);
    if (got) {
      info = std::move(*got);
      by = sp.get();
      break;
    }
  }
  if (!info) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden"));
  if (info->NotInAudience) return Fail(NotInAudience());
  const std::string customerID = FirstValue(*info, "TAZO_CUSTOMER_ID");
  // Without the customer id there is no one to log in.
  if (customerID.empty()) return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden"));
  model::AuthUserInfo user = CustomerUserInfo(customerID, FirstValue(*info, "name"), mailDomain_);
  // Refused before the assertion is spent: no account could be found or made for it.
  if (utf8::Characters(user.Email) > kAccountEmailChars) {
    return Fail(apperror::NewValidationError(
        "error.bad.request", "bad request",
        NewError(fmt::format("the customer id of the SAML assertion makes an e-mail longer than the {} characters an "
                             "account holds",
                             kAccountEmailChars))));
  }
  // A signed response logs in once.
  if (auto err = used_->Use(ctx, info->AssertionID, info->NotOnOrAfter, by->Config().ClockSkew); err) {
    // Only a replay is turned into a refusal. An error of the store passes unchanged, so it is not
    // mistaken for a bad login.
    return Fail(Is(err, ErrAssertionReplayed()) ? Refused(err) : err);
  }
  // The login names the person as the provider does, even without a name.
  user.Name = FirstValue(*info, "name");
  return user;
}

Result<std::shared_ptr<AzureSAMLRegistrationService>> AzureSAMLRegistrationService::New(
    const log::Logger& logger, const cloud::config::Config& cfg, redis::ClientPtr redis,
    const httpclient::Client* client, std::function<int64_t()> unixNow) {
  logger.Debug("init AzureSAMLRegistrationService");
  const auto& auth = cfg.Auth();
  // A disabled login is a success with a null pointer, not an error, so callers must test the
  // pointer before they use it.
  if (!auth.AzureSAMLLoginEnabled) {
    logger.WithField("enabled", false).Debug("AzureSAMLLogin is turned off");
    return std::shared_ptr<AzureSAMLRegistrationService>();
  }
  if (auth.AzureSAMLSkipSignatureValidation) {
    logger.Error("AZURE_SAML_SKIP_SIGNATURE_VALIDATION is set and ignored: Azure SAML signatures are always checked");
  }
  logger.Debug("init AzureSAMLProvider");
  // By default a client that follows no redirects is used, so the document that supplies the
  // trusted certificates comes from the configured URL itself.
  const httpclient::Client& http = client ? *client : httpclient::NoRedirectHTTPClient();
  httpclient::Request req;
  req.url = auth.AzureSAMLMetadataUrl;
  req.max_body_bytes = kMaxMetadataBytes;
  auto resp = http.Do(req);
  // Starts out as a failure, so only a 200 answer whose body parses can turn it into usable
  // metadata.
  Result<saml::IdPMetadata> md = Fail(NewError("no metadata"));
  if (resp && resp->status_code == 200) md = saml::ParseIdPMetadata(resp->body);
  if (!resp || resp->status_code != 200 || !md) {
    logger.WithError(!resp ? resp.error() : !md ? md.error() : NewError(resp->body)).Error("failed get Azure metadata");
    return Fail(NewError("error.initiate.Azure.SAML.provider"));
  }
  logger.Debug("got metadata from Azure");
  std::string cloud = cfg.App().BasePath;
  if (!cloud.starts_with("http://") && !cloud.starts_with("https://")) cloud = "http://" + cloud;
  auto sp = saml::ServiceProvider::New({.AssertionConsumerURL = cloud + "/api/v1" + "/azureSaml/acs",
                                        .IdPEntityID = md->EntityID,
                                        .IdPCertificates = md->Certificates,
                                        .ExpectedAudience = auth.AzureSAMLEntityId,
                                        .IdPSSOURL = md->SSOURL,
                                        .IdPSLOURL = md->SLOURL,
                                        .UnixNow = std::move(unixNow)});
  if (!sp) {
    logger.WithError(sp.error()).Error("failed make Azure SAML provider");
    return Fail(NewError("error.initiate.Azure.SAML.provider"));
  }
  auto ids = LoginRequestIDs::New(cfg.App().SensitiveDataSecretKeyHex);
  if (!ids) {
    logger.WithError(ids.error()).Error("no key for the Azure SAML login requests");
    return Fail(NewError("error.initiate.Azure.SAML.provider"));
  }
  logger.WithField("url", md->SSOURL).Debug("SSO login url");
  logger.WithField("url", md->SLOURL).Debug("SLO logout url");
  logger.WithField("url", (*sp)->Config().AssertionConsumerURL).Debug("expected SAML assertion handler on");
  auto s = std::make_shared<AzureSAMLRegistrationService>();
  s->logger_ = logger;
  s->sp_ = std::move(*sp);
  // Uses redis before it is moved into UsedAssertions below; the two lines must stay in this
  // order.
  s->loginStore_ = kvstore::NewKVStore<SamlAssertionInfo>(redis, kvstore::kAzureSAMLLoginStorePrefix);
  s->requestIDs_ = std::move(*ids);
  s->unixNow_ = unixNow ? unixNow : std::function<int64_t()>(&SystemUnixNow);
  s->used_ = std::make_shared<UsedAssertions>(std::move(redis), s->unixNow_);
  return s;
}

Result<AzureLoginRequest> AzureSAMLRegistrationService::NewLoginRequest() const {
  const auto& c = sp_->Config();
  const int64_t now = unixNow_();
  AzureLoginRequest out;
  // The id and the IssueInstant come from the same reading of the clock. The caller has to keep
  // the mark in the browser that asked, since both RegisterUser and GetUserInfo demand it.
  out.RequestID = requestIDs_->Issue(now);
  out.BrowserMark = requestIDs_->BrowserMark(out.RequestID);
  auto instant = Time::FromUnix(now);
  if (!instant) return Fail(instant.error());
  // The request id consists of an underscore and hex digits, so it needs no escaping, unlike the
  // configured URLs and the issuer. The request itself carries no signature.
  const std::string xml =
      R"(<samlp:AuthnRequest xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID=")" +
      out.RequestID + R"(" Version="2.0" IssueInstant=")" + instant->FormatRFC3339() + R"(" Destination=")" +
      XMLEscape(c.IdPSSOURL) + R"(" AssertionConsumerServiceURL=")" + XMLEscape(c.AssertionConsumerURL) +
      R"(" ProtocolBinding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST"><saml:Issuer>)" +
      XMLEscape(c.ExpectedAudience) + "</saml:Issuer></samlp:AuthnRequest>";
  auto deflated = Deflate(xml);
  if (!deflated) return Fail(deflated.error());
  // The order is fixed by the redirect binding: deflate, then Base64, then query escaping, which
  // is needed because Base64 contains plus signs, slashes and equals signs. If the sign-on URL
  // already has a query, the parameter is appended with an ampersand.
  out.LoginURL = c.IdPSSOURL + (c.IdPSSOURL.find('?') == std::string::npos ? "?" : "&") + "SAMLRequest=" +
                 http::QueryEscape(encryption::Base64Encode(encryption::AsBytes(*deflated)));
  return out;
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::RetrieveAssertionInfo(const saml::AssertionInfo& info) const {
  // Works only on what the signature check has already returned and changes nothing, so
  // RegisterUser can call it before the assertion is spent.
  if (info.NotInAudience) return Fail(NotInAudience());
  if (info.NameID.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.response.has.empty.nameId",
                                             "empty nameId in Azure SAML assertion response"));
  }
  // The address as an account is made with it: blanks around it (a pretty-printed value) are no
  // part of it.
  std::string email(TrimSpace(FirstValue(info, kAzureEmailClaim)));
  if (email.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.response.no.email.in.response",
                                             "no email in Azure SAML assertion response"));
  }
  // Refused before the assertion is spent: no account could be found or made for it.
  if (utf8::Characters(email) > kAccountEmailChars) {
    return Fail(apperror::NewValidationError(
        "error.bad.request", "bad request",
        NewError(fmt::format("the e-mail of the Azure SAML assertion is longer than the {} characters an account holds",
                             kAccountEmailChars))));
  }
  return SamlAssertionInfo{info.NameID, email};
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::RegisterUser(model::DBContext& ctx,
                                                                    std::string_view base64Response,
                                                                    std::string_view browserMark) {
  // The order of the steps matters. Whatever can refuse the response comes first, then the
  // assertion is spent, and only then is the identity parked, so a refused response does not use
  // up the assertion.
  logger_.Debug("start registering user by processing saml assertion response from Azure");
  auto raw = sp_->RetrieveAssertionInfo(base64Response);
  if (!raw) {
    // An assertion outside its validity time is refused like any other it may not use.
    if (Is(raw.error(), saml::ErrOutsideValidity())) {
      return Fail(apperror::NewForbiddenError("error.forbidden", "error.forbidden", raw.error()));
    }
    // A response that does not decode or verify is the sender's: an error of the model as it is,
    // anything else a refusal of the value.
    if (std::dynamic_pointer_cast<const apperror::Kind>(raw.error().Shared())) return Fail(raw.error());
    return Fail(apperror::NewValidationError("error.bad.request", "SAMLResponse: " + raw.error().Message(), raw.error()));
  }
  logger_.WithField("requestCode", raw->InResponseTo).Debug("got request code from samlResponse");
  auto info = RetrieveAssertionInfo(*raw);
  if (!info) return Fail(info.error());
  if (raw->InResponseTo.empty()) {
    return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code", ""));
  }
  // Only an answer to a request this back end issued, and only once.
  if (!requestIDs_->Issued(raw->InResponseTo, unixNow_())) return Fail(Refused(ErrRequestNotIssued()));
  // Only from the browser that asked for the request: an answer the identity provider gives
  // another person, who was sent there with someone else's request, is not parked for that one.
  if (!requestIDs_->Marks(raw->InResponseTo, browserMark)) return Fail(Refused(ErrOtherBrowser()));
  if (auto err = used_->Use(ctx.GetContext(), raw->AssertionID, raw->NotOnOrAfter, sp_->Config().ClockSkew); err) {
    return Fail(Is(err, ErrAssertionReplayed()) ? Refused(err) : err);
  }
  // Stored under the request id, which GetUserInfo presents later. If saving fails, the assertion
  // is already spent and the person must start with a new login request.
  if (auto err = loginStore_->Save(ctx.GetContext(), raw->InResponseTo, *info, kParkedLoginLifetime); err) {
    return Fail(err);
  }
  logger_.Debug("record user to login store in wait for login attempt");
  return info;
}

Result<SamlAssertionInfo> AzureSAMLRegistrationService::GetUserInfo(model::DBContext& ctx, const std::string& requestID,
                                                                   std::string_view browserMark) {
  // Only the browser that asked collects, and another's attempt leaves the identity parked.
  if (!requestIDs_->Marks(requestID, browserMark)) {
    return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code", "",
                                             ErrOtherBrowser()));
  }
  // One collection wins: the entry is read and removed at once.
  auto info = loginStore_->Take(ctx.GetContext(), requestID);
  if (!info) {
    // An entry that expired, was already collected or never existed gives the same answer, and so
    // does a mark that does not fit, apart from the cause. Other errors of the store pass through
    // unchanged.
    if (Is(info.error(), model::ErrEntityNotFound())) {
      return Fail(apperror::NewValidationError("error.azure.saml.no.user.info.related.to.requested.code", "",
                                               info.error()));
    }
    return Fail(info.error());
  }
  return info;
}

model::LoginParams AzureSAMLRegistrationService::IdpParams() const {
  model::LoginParams p;
  p.WithParam("entityId", sp_->Config().ExpectedAudience)
      .WithParam("loginUrl", sp_->Config().IdPSSOURL)
      .WithParam("logoutUrl", sp_->Config().IdPSLOURL);
  return p;
}

SamlProviderParams AzureSAMLRegistrationService::ProviderParams() const {
  return {sp_->Config().ExpectedAudience, sp_->Config().IdPSSOURL, sp_->Config().IdPSLOURL};
}

}  // namespace zc::services::auth
