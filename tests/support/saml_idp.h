// A test identity provider of SAML 2.0: its own key and certificate (made by openssl), and
// responses of the shape a test asks for, signed with xmlsec1 (the whole response, or its
// assertion, or not at all).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/time/time.h"

namespace zc::testing {

namespace saml_idp_detail {
inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
inline std::string Run(const std::string& cmd) {
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return {};
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline std::string ISO(int64_t unix) { return Time::FromUnix(unix).value().FormatRFC3339(); }

}  // namespace saml_idp_detail

// A test identity provider: its key and certificate, and responses signed with xmlsec1.
class TestIdP {
 public:
  explicit TestIdP(std::string name) : dir_(encryption::MakePrivateTempDir("zc-saml-").value()), name_(std::move(name)) {
    saml_idp_detail::Run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/idp.key -out {0}/idp.crt -days 30 "
                    "-subj /CN={1} >/dev/null 2>&1",
                    dir_, name_));
    std::string pem = saml_idp_detail::ReadFile(dir_ + "/idp.crt");
    std::istringstream is(pem);
    for (std::string line; std::getline(is, line);) {
      if (line.find("-----") == std::string::npos) cert_ += line;
    }
  }
  ~TestIdP() { std::system(("rm -rf " + dir_).c_str()); }
  const std::string& Cert() const { return cert_; }

  struct Shape {
    std::string issuer = "https://idp.example.org";
    std::string destination;
    // The consumer address the bearer confirmation names; empty: none named.
    std::string recipient;
    // The request the bearer confirmation answers, inside the signed assertion; empty: none named.
    std::string confirmedRequest;
    std::string audience = "app-1";
    std::string inResponseTo = "req-1";
    int64_t notBefore = saml_idp_detail::Now() - 60, notOnOrAfter = saml_idp_detail::Now() + 300;
    std::string nameID = "user-1";
    std::vector<std::pair<std::string, std::string>> attributes;
    enum class Sign { Response, Assertion, None } sign = Sign::Response;
    std::string extraAssertion;  // a second, forged assertion
    // The assertion's ID; empty: a new one for each response, as an identity provider makes them.
    std::string assertionID;
    // Laid out on lines, an element a line, as some identity providers write their documents.
    bool lines = false;
    // An assertion without the ID attribute (signed only with the response around it).
    bool assertionWithoutID = false;
    // The signature's algorithms and the reference's transforms (the ds:Transform elements).
    std::string canonicalization = "http://www.w3.org/2001/10/xml-exc-c14n#";
    std::string signatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
    std::string digestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
    std::string transforms = R"(<ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>)"
                             R"(<ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>)";
  };

  // The response's XML, signed as the shape says.
  std::string Response(const Shape& s) const {
    std::string sig = R"(<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>)"
                      R"(<ds:CanonicalizationMethod Algorithm=")" + s.canonicalization + R"("/>)"
                      R"(<ds:SignatureMethod Algorithm=")" + s.signatureMethod + R"("/>)"
                      R"(<ds:Reference URI="#REF"><ds:Transforms>)" + s.transforms + "</ds:Transforms>"
                      R"(<ds:DigestMethod Algorithm=")" + s.digestMethod + R"("/><ds:DigestValue/>)"
                      R"(</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>)";
    auto with = [&](const char* ref) {
      std::string out = sig;
      out.replace(out.find("REF"), 3, ref);
      return out;
    };
    std::string attrs;
    for (const auto& [n, v] : s.attributes) {
      attrs += R"(<saml:Attribute Name=")" + n + R"("><saml:AttributeValue>)" + v + "</saml:AttributeValue></saml:Attribute>";
    }
    const std::string id = s.assertionID.empty() ? fmt::format("_a{}-{}", getpid(), ++made_) : s.assertionID;
    const std::string until = s.notOnOrAfter == 0 ? "" : R"( NotOnOrAfter=")" + saml_idp_detail::ISO(s.notOnOrAfter) + "\"";
    std::string assertion =
        "<saml:Assertion" + (s.assertionWithoutID ? std::string() : R"( ID=")" + id + "\"") + R"( Version="2.0" IssueInstant=")" + saml_idp_detail::ISO(saml_idp_detail::Now()) + R"("><saml:Issuer>)" + s.issuer +
        "</saml:Issuer>" + (s.sign == Shape::Sign::Assertion ? with(id.c_str()) : "") + "<saml:Subject><saml:NameID>" +
        s.nameID + R"(</saml:NameID><saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">)" +
        R"(<saml:SubjectConfirmationData)" + until + (s.recipient.empty() ? "" : " Recipient=\"" + s.recipient + "\"") +
        (s.confirmedRequest.empty() ? "" : " InResponseTo=\"" + s.confirmedRequest + "\"") +
        R"(/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=")" + saml_idp_detail::ISO(s.notBefore) +
        "\"" + until + R"(><saml:AudienceRestriction><saml:Audience>)" + s.audience +
        "</saml:Audience></saml:AudienceRestriction></saml:Conditions><saml:AttributeStatement>" + attrs +
        "</saml:AttributeStatement></saml:Assertion>";
    std::string xml =
        R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="_r1" Version="2.0" IssueInstant=")" +
        saml_idp_detail::ISO(saml_idp_detail::Now()) + "\"" + (s.destination.empty() ? "" : " Destination=\"" + s.destination + "\"") +
        R"( InResponseTo=")" + s.inResponseTo + R"("><saml:Issuer>)" + s.issuer + "</saml:Issuer>" +
        (s.sign == Shape::Sign::Response ? with("_r1") : "") +
        R"(<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>)" +
        assertion + s.extraAssertion + "</samlp:Response>";
    if (s.lines) {
      for (size_t at = xml.find("><"); at != std::string::npos; at = xml.find("><", at + 4)) xml.replace(at, 2, ">\n  <");
    }
    if (s.sign == Shape::Sign::None) return xml;
    const std::string in = dir_ + "/in.xml", out = dir_ + "/out.xml";
    std::ofstream(in) << xml;
    const char* idAttr = s.sign == Shape::Sign::Response ? "urn:oasis:names:tc:SAML:2.0:protocol:Response"
                                                         : "urn:oasis:names:tc:SAML:2.0:assertion:Assertion";
    saml_idp_detail::Run(fmt::format("xmlsec1 --sign --privkey-pem {0}/idp.key,{0}/idp.crt --id-attr:ID {1} --output {2} {3} 2>/dev/null",
                    dir_, idAttr, out, in));
    return saml_idp_detail::ReadFile(out);
  }
  std::string Base64(const Shape& s) const { return encryption::Base64Encode(encryption::AsBytes(Response(s))); }

 private:
  std::string dir_, name_, cert_;
  mutable int made_ = 0;
};

}  // namespace zc::testing
