/*
 * Checks a Base64 SAML response, turns it into an AssertionInfo, and reads the metadata of an
 * identity provider. ServiceProvider::New tests the certificates once and builds two metadata
 * strings from the configuration. RetrieveAssertionInfo first has CheckSignature parse the XML
 * with libxml2 and verify it with xmlsec, then has lasso parse the same bytes again under a lock.
 * The assertion ID that CheckSignature returns ties the two readings together, since lasso's
 * assertion must carry it too. ParseIdPMetadata is a separate entry point whose certificates have
 * the form that New accepts.
 */
#include "cloud/services/auth/saml.h"

// glib's headers must come before lasso's, which wrap their includes in extern "C".
#include <glib-object.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <xmlsec/app.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <lasso/lasso.h>
#include <lasso/xml/misc_text_node.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_audience_restriction.h>
#include <lasso/xml/saml-2.0/saml2_conditions.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/xml/saml-2.0/samlp2_status.h>
#include <lasso/xml/saml-2.0/samlp2_status_code.h>

#include <openssl/x509.h>

#include <set>

#include "common/crypto/encryption.h"
#include "common/strings.h"
#include "common/time/time.h"

namespace zc::services::auth::saml {

namespace {

// Namespace URIs are names, compared as whole strings. Several of them also go into the metadata
// that New writes for lasso, so a change here alters both what is accepted and what lasso is told.
constexpr const char* kProtocolNS = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kAssertionNS = "urn:oasis:names:tc:SAML:2.0:assertion";
constexpr const char* kMetadataNS = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char* kDSigNS = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

// call_once lets several threads reach New or ParseIdPMetadata at the same moment. lasso_init also
// starts xmlsec, which CheckSignature relies on; a ServiceProvider can only come from New, so that
// has happened before any response is read.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { lasso_init(); });
}


// Compares the namespace URI and not the prefix, so samlp:Response and p:Response match alike when
// both prefixes are bound to the protocol namespace. A null node, a text node or an element
// without a namespace gives false.
bool Is(const xmlNode* n, const char* ns, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && xmlStrEqual(n->ns->href, BAD_CAST ns) &&
         xmlStrEqual(n->name, BAD_CAST name);
}

// xmlGetProp returns a copy that the caller must free, hence the std::string in between. An absent
// attribute and an empty one both come back as an empty string.
std::string Attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// Looks at direct children only, in document order. The checks below depend on that: a Signature
// or Assertion nested deeper is not counted as belonging to this element. A null parent gives an
// empty list.
std::vector<xmlNode*> Children(xmlNode* n, const char* ns, const char* name) {
  std::vector<xmlNode*> out;
  for (xmlNode* c = n ? n->children : nullptr; c; c = c->next) {
    if (Is(c, ns, name)) out.push_back(c);
  }
  return out;
}

// Lets unique_ptr free the parsed tree on each early return. Nodes found with Children point into
// that tree and must not outlive it.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Every "ID" attribute of the document, registered as an XML ID; false when one repeats (a
// second element could then stand in for the signed one).
bool RegisterIDs(xmlDoc* doc, xmlNode* n, std::set<std::string>& seen) {
  // Walks the siblings in this loop and recurses into their children. One set is shared by the
  // whole walk, so a repeat is found wherever the two elements stand. The depth of recursion
  // follows the nesting of the document, which libxml2 limits when XML_PARSE_HUGE is not given.
  for (; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (xmlAttr* a = xmlHasProp(n, BAD_CAST "ID")) {
      std::string id = Attr(n, "ID");
      if (!seen.insert(id).second) return false;
      // libxml2 does not treat a plain "ID" attribute as an XML ID by itself. Without this
      // registration xmlsec could not resolve a reference such as "#_a1", and each signature check
      // would fail.
      xmlAddID(nullptr, doc, BAD_CAST id.c_str(), a);
    }
    if (!RegisterIDs(doc, n->children, seen)) return false;
  }
  return true;
}

// A signature of the shape identity providers make: one reference, of at most two transforms
// (the enveloped signature and a canonicalisation). Looked at before any of it is worked out, as
// each further transform is another pass over the whole document.
bool PlainSignatureShape(xmlNode* sig) {
  // Each level must be unique before the next is looked at: one SignedInfo, one Reference, at most
  // one Transforms list. A reference with no Transforms list passes, one with three Transform
  // entries does not.
  auto info = Children(sig, kDSigNS, "SignedInfo");
  if (info.size() != 1) return false;
  auto refs = Children(info[0], kDSigNS, "Reference");
  if (refs.size() != 1) return false;
  auto lists = Children(refs[0], kDSigNS, "Transforms");
  if (lists.size() > 1) return false;
  return lists.empty() || Children(lists[0], kDSigNS, "Transform").size() <= 2;
}

// Only what a SAML signature is made of is worked out: the enveloped-signature transform, the
// canonicalisations, the SHA digests and the RSA and ECDSA signatures. xmlsec would otherwise run
// any transform it knows (XPath, XSLT, Base64) that the document names, before the signature
// value is checked, for anyone who posts one.
void EnableSAMLTransforms(xmlSecDSigCtxPtr ctx) {
  const xmlSecTransformId canonical[] = {xmlSecTransformExclC14NId, xmlSecTransformExclC14NWithCommentsId,
                                         xmlSecTransformInclC14NId, xmlSecTransformInclC14NWithCommentsId};
  // Canonicalisation occurs in two places, as a transform of the reference and as the method
  // applied to SignedInfo itself, so these four are enabled for both. Once a list of enabled
  // transforms has an entry, xmlsec refuses whatever is not on it.
  for (auto t : canonical) {
    xmlSecDSigCtxEnableReferenceTransform(ctx, t);
    xmlSecDSigCtxEnableSignatureTransform(ctx, t);
  }
  // Digest methods are read as part of the reference, so they belong in the reference list
  // together with the enveloped-signature transform.
  for (auto t : {xmlSecTransformEnvelopedId, xmlSecTransformSha1Id, xmlSecTransformSha256Id, xmlSecTransformSha384Id,
                 xmlSecTransformSha512Id}) {
    xmlSecDSigCtxEnableReferenceTransform(ctx, t);
  }
  for (auto t : {xmlSecTransformRsaSha1Id, xmlSecTransformRsaSha256Id, xmlSecTransformRsaSha384Id,
                 xmlSecTransformRsaSha512Id, xmlSecTransformEcdsaSha256Id, xmlSecTransformEcdsaSha384Id,
                 xmlSecTransformEcdsaSha512Id}) {
    xmlSecDSigCtxEnableSignatureTransform(ctx, t);
  }
}

// Whether sig (a ds:Signature) verifies with one of the certificates and signs exactly the
// element with id.
bool VerifySignature(xmlNode* sig, const std::string& id, const std::vector<encryption::Bytes>& certs) {
  if (!PlainSignatureShape(sig)) return false;
  // Tries the certificates in turn, so a provider that is changing its signing key can have the
  // old and the new one configured together. A certificate that gives no key is passed over and
  // the next is tried.
  for (const auto& der : certs) {
    xmlSecKeyPtr key = xmlSecCryptoAppKeyLoadMemory(der.data(), static_cast<xmlSecSize>(der.size()),
                                                    xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
    if (!key) continue;
    xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
    if (!ctx) {
      xmlSecKeyDestroy(key);
      continue;
    }
    // The context takes ownership of the key here, and xmlSecDSigCtxDestroy frees both; only the
    // path above, where no context exists, frees the key itself. With signKey set, xmlsec does not
    // take a key from the KeyInfo of the message.
    ctx->signKey = key;
    // References may point only into this document, so verifying never opens a file or a network
    // address that the message names.
    ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    EnableSAMLTransforms(ctx);
    // Two results must be read: a negative return means the check could not be carried out, while
    // a signature that simply does not match returns normally and shows only in status.
    bool ok = xmlSecDSigCtxVerify(ctx, sig) >= 0 && ctx->status == xmlSecDSigStatusSucceeded &&
              xmlSecPtrListGetSize(&ctx->signedInfoReferences) == 1;
    if (ok) {
      auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
      // A valid signature over some other element proves nothing about this one. For id "_a1" only
      // the reference "#_a1" is accepted; an empty URI, which means the whole document, is refused
      // as well.
      ok = ref && ref->uri && std::string(reinterpret_cast<const char*>(ref->uri)) == "#" + id;
    }
    xmlSecDSigCtxDestroy(ctx);
    if (ok) return true;
  }
  return false;
}

// The id of the one assertion when the response or that assertion carries a valid signature of
// the identity provider.
Result<std::string> CheckSignature(std::string_view xml, const std::vector<encryption::Bytes>& certs) {
  // The blanks between elements stay: they are part of what the identity provider signed.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "response.xml", nullptr, XML_PARSE_NONET));
  if (!doc) return Fail(NewError("saml: response is not XML"));
  // A document type declaration could define entities or default attributes that change what the
  // tree contains, so a document that has one is refused before any element is read.
  if (doc->intSubset) return Fail(NewError("saml: document type declarations are not accepted"));
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, kProtocolNS, "Response")) return Fail(NewError("saml: not a SAML response"));
  auto assertions = Children(root, kAssertionNS, "Assertion");
  // lasso can handle encrypted assertions, but the signature check here works on the plain
  // elements, so the count of assertions must not leave an encrypted one beside the plain one
  // unnoticed.
  if (!Children(root, kAssertionNS, "EncryptedAssertion").empty()) {
    return Fail(NewError("saml: encrypted assertions are not accepted"));
  }
  if (assertions.size() != 1) return Fail(NewError("saml: response must hold exactly one assertion"));
  std::set<std::string> seen;
  // Must come before signedBy, because xmlsec finds the referenced element through the IDs
  // registered here.
  if (!RegisterIDs(doc.get(), root, seen)) return Fail(NewError("saml: repeated ID attribute"));
  const std::string assertionID = Attr(assertions[0], "ID");
  // The assertion's ID is what a login is used once by.
  if (assertionID.empty()) return Fail(NewError("saml: the assertion has no ID"));
  // Takes only a Signature that is a direct child of the element and demands exactly one. The
  // reference must name the ID of that same element, so a signature cannot be borrowed from
  // elsewhere in the document.
  auto signedBy = [&](xmlNode* element) {
    auto sigs = Children(element, kDSigNS, "Signature");
    return sigs.size() == 1 && VerifySignature(sigs[0], Attr(element, "ID"), certs);
  };
  // A signature on the response covers the assertion inside it; otherwise the assertion must be
  // signed itself. In the second case the fields of the response around it remain unsigned, which
  // is why RetrieveAssertionInfo compares some of them with the assertion.
  if (signedBy(root) || signedBy(assertions[0])) return assertionID;
  return Fail(ErrSignature());
}

// Converts an RFC 3339 time to Unix seconds. Null is treated as an empty text and ends in the same
// error as a malformed time.
Result<int64_t> Instant(const char* text) {
  auto t = Time::ParseRFC3339(text ? text : "");
  if (!t) return Fail(Errorf("saml: bad time {:?}", text ? text : ""));
  return t->Unix();
}

// lasso leaves absent fields as null pointers, and building a std::string from null is undefined,
// so its fields are read through this helper.
std::string Text(const char* s) { return s ? s : ""; }

}  // namespace

// The error object is allocated once and never destroyed, so the reference stays valid even while
// other statics are torn down at exit. Callers recognise the refusal by comparing with this object
// through Is.
const Error& ErrSignature() {
  static const Error& e = *new Error(NewError("saml: response is not signed by the identity provider"));
  return e;
}
const Error& ErrOutsideValidity() {
  static const Error& e = *new Error(NewError("saml: assertion is outside its validity time"));
  return e;
}

Result<std::unique_ptr<ServiceProvider>> ServiceProvider::New(ServiceProviderConfig cfg) {
  InitOnce();
  if (cfg.IdPCertificates.empty()) return Fail(NewError("saml: identity provider has no certificate"));
  // Decoding and parsing each certificate here is what allows RetrieveAssertionInfo to call
  // value() on the decoded result without a check.
  for (const auto& c : cfg.IdPCertificates) {
    auto der = encryption::Base64Decode(c);
    if (!der) return Fail(Errorf("saml: certificate is not Base64: {}", der.error()));
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy and not the
    // buffer's own pointer. The parsed object serves only as a test and is freed at once.
    const unsigned char* p = der->data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!x) return Fail(NewError("saml: certificate does not parse"));
    X509_free(x);
  }
  if (!cfg.UnixNow) {
    cfg.UnixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  // The constructor is private, which rules out make_unique. From here on the configuration has
  // been moved, so the code reads it through sp->cfg_.
  std::unique_ptr<ServiceProvider> sp(new ServiceProvider(std::move(cfg)));
  const auto& c = sp->cfg_;
  // lasso loads its providers from metadata documents, so one is written for this side. With no
  // expected audience the consumer URL serves as the entity id. The configured values go through
  // XMLEscape because a URL may contain an ampersand.
  sp->spMetadata_ = std::string(R"(<md:EntityDescriptor xmlns:md=")") + kMetadataNS + R"(" entityID=")" +
                    XMLEscape(c.ExpectedAudience.empty() ? c.AssertionConsumerURL : c.ExpectedAudience) +
                    R"("><md:SPSSODescriptor protocolSupportEnumeration=")" + kProtocolNS +
                    R"("><md:AssertionConsumerService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location=")" +
                    XMLEscape(c.AssertionConsumerURL) + R"(" index="0"/></md:SPSSODescriptor></md:EntityDescriptor>)";
  std::string keys;
  for (const auto& cert : c.IdPCertificates) {
    keys += std::string(R"(<md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>)") +
            XMLEscape(cert) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>";
  }
  // The entityID must equal the issuer that the responses name. If no sign-on URL is configured,
  // the entity id takes its place, so the Location attribute is always filled from the
  // configuration.
  sp->idpMetadata_ = std::string(R"(<md:EntityDescriptor xmlns:md=")") + kMetadataNS + R"(" xmlns:ds=")" + kDSigNS +
                     R"(" entityID=")" + XMLEscape(c.IdPEntityID) + R"("><md:IDPSSODescriptor protocolSupportEnumeration=")" +
                     kProtocolNS + R"(">)" + keys +
                     R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location=")" +
                     XMLEscape(c.IdPSSOURL.empty() ? c.IdPEntityID : c.IdPSSOURL) +
                     R"("/></md:IDPSSODescriptor></md:EntityDescriptor>)";
  return sp;
}

ServiceProvider::~ServiceProvider() = default;

Result<AssertionInfo> ServiceProvider::RetrieveAssertionInfo(std::string_view base64Response) const {
  std::string b64(base64Response);
  // Senders often wrap Base64 over several lines, so line ends and spaces are dropped before
  // decoding.
  b64.erase(std::remove_if(b64.begin(), b64.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == ' '; }),
            b64.end());
  auto raw = encryption::Base64Decode(b64);
  if (!raw) return Fail(Errorf("saml: response is not Base64: {}", raw.error()));
  std::string xml(raw->begin(), raw->end());
  std::vector<encryption::Bytes> certs;
  for (const auto& c : cfg_.IdPCertificates) certs.push_back(encryption::Base64Decode(c).value());

  // The signature is checked on this request's own document; only lasso's part below is held
  // one at a time.
  auto signedAssertion = CheckSignature(xml, certs);
  if (!signedAssertion) return Fail(signedAssertion.error());
  std::lock_guard lock(mu_);

  // The lasso objects are built afresh for each response from the stored strings, so nothing
  // carries over from one login to the next. The guards release them in reverse order, the login
  // before the server it was made from.
  LassoServer* server = lasso_server_new_from_buffers(spMetadata_.c_str(), nullptr, nullptr, nullptr);
  if (!server) return Fail(NewError("saml: service provider does not load"));
  std::unique_ptr<LassoServer, void (*)(LassoServer*)> serverGuard(server, [](LassoServer* s) { g_object_unref(s); });
  int rc = lasso_server_add_provider_from_buffer(server, LASSO_PROVIDER_ROLE_IDP, idpMetadata_.c_str(), nullptr, nullptr);
  if (rc != 0) return Fail(Errorf("saml: identity provider does not load: {}", lasso_strerror(rc)));
  LassoLogin* login = lasso_login_new(server);
  std::unique_ptr<LassoLogin, void (*)(LassoLogin*)> loginGuard(login, [](LassoLogin* l) { g_object_unref(l); });
  // The signature was checked above, for the response or for its assertion.
  lasso_profile_set_signature_verify_hint(LASSO_PROFILE(login), LASSO_PROFILE_SIGNATURE_VERIFY_HINT_IGNORE);
  // lasso gets a fresh encoding of exactly the bytes that CheckSignature read, so both parsers
  // work on the same input whatever blanks the sender put in.
  std::string encoded = encryption::Base64Encode(*raw);
  rc = lasso_login_process_authn_response_msg(login, encoded.data());
  // Only negative codes end the call here. The version, destination, issuer, status and number of
  // assertions are compared explicitly below and do not rest on lasso's result.
  if (rc < 0) return Fail(Errorf("saml: {}", lasso_strerror(rc)));
  auto* resp = LASSO_PROFILE(login)->response;
  if (!resp || !LASSO_IS_SAMLP2_RESPONSE(resp)) return Fail(NewError("saml: not a SAML 2.0 response"));
  auto* r = LASSO_SAMLP2_RESPONSE(resp);
  auto* status = LASSO_SAMLP2_STATUS_RESPONSE(r);
  if (Text(status->Version) != "2.0") return Fail(NewError("saml: version is not 2.0"));
  if (status->Destination && Text(status->Destination) != cfg_.AssertionConsumerURL) {
    return Fail(Errorf("saml: destination {:?} is not {:?}", Text(status->Destination), cfg_.AssertionConsumerURL));
  }
  // An absent issuer is refused, unlike an absent destination, which is let through above.
  if (!status->Issuer || Text(status->Issuer->content) != cfg_.IdPEntityID) {
    return Fail(NewError("saml: issuer is not the identity provider"));
  }
  if (!status->Status || !status->Status->StatusCode || Text(status->Status->StatusCode->Value) != kSuccess) {
    return Fail(NewError("saml: status is not success"));
  }
  if (g_list_length(r->Assertion) != 1) return Fail(NewError("saml: response must hold exactly one assertion"));
  auto* a = LASSO_SAML2_ASSERTION(r->Assertion->data);
  // Ties lasso's reading to the signature check: if lasso picked out an assertion with another ID
  // than the one verified, none of its content is used.
  if (Text(a->ID) != *signedAssertion) return Fail(ErrSignature());

  const int64_t now = cfg_.UnixNow();
  const int64_t skew = cfg_.ClockSkew.count();
  AssertionInfo info;
  info.AssertionID = Text(a->ID);
  // Checks one pair of bounds, the lower inclusive and the upper exclusive, each widened by the
  // clock skew. With NotBefore 1000, NotOnOrAfter 1300 and a skew of 180, times 820 to 1479 pass,
  // while 819 and 1480 are refused. An absent bound passes here, and the end of validity is
  // demanded further below.
  auto within = [&](const char* notBefore, const char* notOnOrAfter) -> Error {
    if (notBefore) {
      auto t = Instant(notBefore);
      if (!t) return t.error();
      if (now + skew < *t) return ErrOutsideValidity();
    }
    if (notOnOrAfter) {
      auto t = Instant(notOnOrAfter);
      if (!t) return t.error();
      if (now - skew >= *t) return ErrOutsideValidity();
      // Keeps the earliest end seen over both calls, where 0 stands for none yet: 1300 from the
      // conditions and 1200 from the confirmation give 1200. The skew is not included, so whoever
      // stores the value must add it.
      if (info.NotOnOrAfter == 0 || *t < info.NotOnOrAfter) info.NotOnOrAfter = *t;
    }
    return {};
  };
  info.InResponseTo = Text(status->InResponseTo);
  if (a->Conditions) {
    if (auto err = within(a->Conditions->NotBefore, a->Conditions->NotOnOrAfter)) return Fail(err);
    if (!cfg_.ExpectedAudience.empty()) {
      // One matching restriction is enough. A mismatch is reported as a flag and not as an error,
      // so the caller can answer it with a message of its own.
      bool found = false;
      for (GList* ar = a->Conditions->AudienceRestriction; ar; ar = ar->next) {
        found = found || Text(LASSO_SAML2_AUDIENCE_RESTRICTION(ar->data)->Audience) == cfg_.ExpectedAudience;
      }
      info.NotInAudience = !found;
    }
  } else if (!cfg_.ExpectedAudience.empty()) {
    // An assertion without any conditions names no audience, which counts as a mismatch when one
    // is expected.
    info.NotInAudience = true;
  }
  if (a->Subject) {
    if (a->Subject->NameID) info.NameID = Text(a->Subject->NameID->content);
    if (auto* sc = a->Subject->SubjectConfirmation; sc && sc->SubjectConfirmationData) {
      auto* data = sc->SubjectConfirmationData;
      if (auto err = within(data->NotBefore, data->NotOnOrAfter)) return Fail(err);
      // The consumer the identity provider confirmed the subject to: an assertion made for another
      // service of the same provider (shown here by that service, or by anyone it showed it to)
      // is not this service's to take, even with no destination on the response around it.
      if (data->Recipient && Text(data->Recipient) != cfg_.AssertionConsumerURL) {
        return Fail(Errorf("saml: the assertion is confirmed for {:?}, not for {:?}", Text(data->Recipient),
                           cfg_.AssertionConsumerURL));
      }
      // The request it answers, as signed in the assertion: the response's own id of it is not
      // signed when only the assertion is, and may have been pointed at another request.
      if (data->InResponseTo && Text(data->InResponseTo) != info.InResponseTo) {
        return Fail(Errorf("saml: the assertion answers the request {:?}, the response names {:?}",
                           Text(data->InResponseTo), info.InResponseTo));
      }
    }
  }
  // Without an end of validity a response could be used again at any time: no one-time use can
  // be held against it.
  if (info.NotOnOrAfter == 0) {
    return Fail(Errorf("{}: it has no NotOnOrAfter", ErrOutsideValidity()));
  }
  for (GList* s = a->AttributeStatement; s; s = s->next) {
    for (GList* at = LASSO_SAML2_ATTRIBUTE_STATEMENT(s->data)->Attribute; at; at = at->next) {
      auto* attr = LASSO_SAML2_ATTRIBUTE(at->data);
      // operator[] creates the entry even when the attribute has no value, so a name may map to an
      // empty list and readers must not assume a first element. Two attributes of the same name
      // add to one list.
      auto& values = info.Values[Text(attr->Name)];
      for (GList* v = attr->AttributeValue; v; v = v->next) {
        std::string text;
        // A value may be split into several text nodes, which are joined: "ab" and "cd" give
        // "abcd". Child elements that are not text are skipped.
        for (GList* n = LASSO_SAML2_ATTRIBUTE_VALUE(v->data)->any; n; n = n->next) {
          if (LASSO_IS_MISC_TEXT_NODE(n->data)) text += Text(LASSO_MISC_TEXT_NODE(n->data)->content);
        }
        values.push_back(std::move(text));
      }
    }
  }
  return info;
}

Result<IdPMetadata> ParseIdPMetadata(std::string_view xml) {
  InitOnce();
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "metadata.xml", nullptr, XML_PARSE_NONET));
  if (!doc) return Fail(NewError("saml: metadata is not XML"));
  if (doc->intSubset) return Fail(NewError("saml: document type declarations are not accepted"));
  xmlNode* root = xmlDocGetRootElement(doc.get());
  // The descriptor must be the root element itself; a document that wraps several entities in an
  // outer element is refused.
  if (!Is(root, kMetadataNS, "EntityDescriptor")) return Fail(NewError("saml: metadata is not an entity descriptor"));
  IdPMetadata m;
  m.EntityID = Attr(root, "entityID");
  auto idps = Children(root, kMetadataNS, "IDPSSODescriptor");
  if (idps.empty()) return Fail(NewError("saml: metadata has no identity provider descriptor"));
  // If there are several identity provider descriptors, only the first is used, for its
  // certificates as well as its locations.
  xmlNode* idp = idps[0];
  for (xmlNode* kd : Children(idp, kMetadataNS, "KeyDescriptor")) {
    for (xmlNode* ki : Children(kd, kDSigNS, "KeyInfo")) {
      for (xmlNode* xd : Children(ki, kDSigNS, "X509Data")) {
        for (xmlNode* xc : Children(xd, kDSigNS, "X509Certificate")) {
          xmlChar* content = xmlNodeGetContent(xc);
          std::string text = content ? reinterpret_cast<const char*>(content) : "";
          xmlFree(content);
          // Metadata often breaks certificates over lines, so white space is removed before
          // decoding. The cleaned text is what gets stored, ready for ServiceProvider::New. The
          // cast to unsigned char is needed because isspace is undefined for negative values.
          text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }),
                     text.end());
          auto der = encryption::Base64Decode(text);
          // One bad certificate fails the whole document; it is not skipped, so a damaged key
          // shows when the metadata is read and not at some later login.
          if (!der) return Fail(Errorf("saml: metadata certificate is not Base64: {}", der.error()));
          const unsigned char* p = der->data();
          X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
          if (!x) return Fail(NewError("saml: metadata certificate does not parse"));
          X509_free(x);
          m.Certificates.push_back(std::move(text));
        }
      }
    }
  }
  // The first entry of each kind is taken, whatever binding it names. A logout location is
  // optional and stays empty when absent, while the sign-on location is required below.
  if (auto sso = Children(idp, kMetadataNS, "SingleSignOnService"); !sso.empty()) m.SSOURL = Attr(sso[0], "Location");
  if (auto slo = Children(idp, kMetadataNS, "SingleLogoutService"); !slo.empty()) m.SLOURL = Attr(slo[0], "Location");
  if (m.SSOURL.empty()) return Fail(NewError("saml: metadata has no single-sign-on service"));
  if (m.Certificates.empty()) return Fail(NewError("saml: metadata has no signing certificate"));
  return m;
}

}  // namespace zc::services::auth::saml
