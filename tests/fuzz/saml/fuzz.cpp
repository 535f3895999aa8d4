// What the SAML logins read from outside: an identity provider's metadata (as fetched from its
// published address) and the Base64 response a browser posts to the assertion consumer. The first
// byte picks the form:
//   0: the rest is metadata XML: what reads names a single-sign-on address and at least one
//      certificate that parses;
//   1: the rest is the posted response text as it stands: it never reads, since nothing here holds
//      the provider's key;
//   2, 3: the rest is response XML, signed here with the provider's key (2: its root element, 3:
//      its first assertion) before it is posted, so that lasso's reading and the checks after the
//      signature are reached too. What reads names its assertion and has an end of validity after
//      the instant the check ran at, less the tolerated skew.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include "cloud/services/auth/saml.h"
#include "common/crypto/encryption.h"
#include "fuzz/check.h"

namespace {

using zc::fuzz::Check;
namespace saml = zc::services::auth::saml;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
constexpr const char* kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";

// The provider's key and its self-signed certificate, made once for the run.
struct Provider {
  std::string keyPEM;
  std::string certBase64;
};

const Provider& TheProvider() {
  static const Provider* p = [] {
    auto* out = new Provider;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    Check(key != nullptr, "no RSA key");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400L * 365 * 5);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365 * 20);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("idp"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    Check(X509_sign(x, key, EVP_sha256()) > 0, "certificate not signed");
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    Check(n > 0, "certificate not encoded");
    out->certBase64 = zc::encryption::Base64Encode(zc::encryption::Bytes(der, der + n));
    OPENSSL_free(der);
    BIO* bio = BIO_new(BIO_s_mem());
    Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key not written");
    char* pem = nullptr;
    long len = BIO_get_mem_data(bio, &pem);
    out->keyPEM.assign(pem, static_cast<size_t>(len));
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }();
  return *p;
}

const saml::ServiceProvider& SP() {
  static const auto* sp = saml::ServiceProvider::New({.AssertionConsumerURL = "https://cloud.test/saml/acs",
                                                      .IdPEntityID = "https://idp.test",
                                                      .IdPCertificates = {TheProvider().certBase64},
                                                      .ExpectedAudience = "app-1",
                                                      .UnixNow = [] { return kNow; }})
                              .value()
                              .release();
  return *sp;
}

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// The text of xml with an enveloped signature of element (by its ID) made with the provider's
// key; the text unchanged when it does not read or the element has no ID.
std::string Signed(const std::string& xml, bool assertion) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "in.xml", nullptr, XML_PARSE_NONET));
  if (!doc || doc->intSubset) return xml;
  xmlNode* el = xmlDocGetRootElement(doc.get());
  if (el && assertion) {
    xmlNode* c = el->children;
    while (c && !(c->type == XML_ELEMENT_NODE && c->ns && xmlStrEqual(c->ns->href, BAD_CAST kAssertionNS) &&
                  xmlStrEqual(c->name, BAD_CAST "Assertion"))) {
      c = c->next;
    }
    el = c;
  }
  if (!el) return xml;
  xmlAttr* idAttr = xmlHasProp(el, BAD_CAST "ID");
  if (!idAttr || idAttr->type != XML_ATTRIBUTE_NODE) return xml;
  xmlChar* id = xmlGetProp(el, BAD_CAST "ID");
  std::string ref = std::string("#") + reinterpret_cast<const char*>(id);
  xmlAddID(nullptr, doc.get(), id, idAttr);
  xmlFree(id);
  xmlNode* sig = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id, nullptr);
  Check(sig != nullptr, "no signature template");
  // Where the schema has it: after the issuer, else first.
  xmlNode* issuer = el->children;
  while (issuer && !(issuer->type == XML_ELEMENT_NODE && xmlStrEqual(issuer->name, BAD_CAST "Issuer"))) {
    issuer = issuer->next;
  }
  if (issuer) {
    xmlAddNextSibling(issuer, sig);
  } else if (el->children) {
    xmlAddPrevSibling(el->children, sig);
  } else {
    xmlAddChild(el, sig);
  }
  xmlNode* r = xmlSecTmplSignatureAddReference(sig, xmlSecTransformSha256Id, nullptr, BAD_CAST ref.c_str(), nullptr);
  Check(r != nullptr, "no reference");
  xmlSecTmplReferenceAddTransform(r, xmlSecTransformEnvelopedId);
  xmlSecTmplReferenceAddTransform(r, xmlSecTransformExclC14NId);
  const auto& p = TheProvider();
  xmlSecKeyPtr key = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(p.keyPEM.data()),
                                                  static_cast<xmlSecSize>(p.keyPEM.size()), xmlSecKeyDataFormatPem,
                                                  nullptr, nullptr, nullptr);
  Check(key != nullptr, "key does not load");
  xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
  ctx->signKey = key;
  const int rc = xmlSecDSigCtxSign(ctx, sig);
  xmlSecDSigCtxDestroy(ctx);
  if (rc < 0) return xml;
  xmlChar* out = nullptr;
  int n = 0;
  xmlDocDumpMemory(doc.get(), &out, &n);
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  xmlFree(out);
  return text;
}

void Response(const std::string& base64) {
  auto r = SP().RetrieveAssertionInfo(base64);
  if (!r) {
    Check(!r.error().Message().empty(), "refusal without a text");
    return;
  }
  Check(!r->AssertionID.empty(), "an assertion without an ID read");
  Check(r->NotOnOrAfter > kNow - 180, "an assertion past its validity read");
}

void Quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Errors of libxml2 and xmlsec go to stderr by default: the refusals are the point here.
  xmlSetGenericErrorFunc(nullptr, Quiet);
  xmlSecErrorsDefaultCallbackEnableOutput(0);
  SP();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto m = saml::ParseIdPMetadata(rest);
      if (m) {
        Check(!m->SSOURL.empty(), "metadata without a sign-on address read");
        Check(!m->Certificates.empty(), "metadata without a certificate read");
        Check(saml::ServiceProvider::New({.IdPEntityID = m->EntityID, .IdPCertificates = m->Certificates}).has_value(),
              "a certificate the metadata reader took does not load");
      }
      break;
    }
    case 1: {
      auto r = SP().RetrieveAssertionInfo(rest);
      Check(!r.has_value(), "a response not signed with the provider's key read");
      break;
    }
    default: {
      const std::string xml = Signed(rest, data[0] % 4 == 3);
      Response(zc::encryption::Base64Encode(zc::encryption::AsBytes(xml)));
      break;
    }
  }
  return 0;
}
