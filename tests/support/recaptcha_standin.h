// A stand-in of Google's OAuth token endpoint and of the reCAPTCHA Enterprise API on loopback
// (neither runs here). The token endpoint takes the JWT bearer grant of the service account whose
// credentials file WriteCredentials makes and answers one access token; CreateAssessment
// ("/v1/projects/<project>/assessments") takes only that token and answers by the captcha token:
//   "human" valid, score 0.9; "edge" valid, score 0.3; "almost" valid, score 0.29;
//   "expired" invalid (EXPIRED) with score 0.9; "broken" a 500 of the API; anything else
//   invalid (MALFORMED), score 0.
// Every assessment request is recorded.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/jwt/jwks.h"
#include "support/http_server.h"

namespace zc::testing {

class ReCaptchaStandIn {
 public:
  static constexpr const char* kAccessToken = "ya29.stand-in-access-token";
  struct Asked {
    std::string path, authorization, body;
  };

  ReCaptchaStandIn()
      : server_(http::RouteHandler([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); })) {}

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

  // A service account's credentials file in dir, naming this token endpoint.
  std::string WriteCredentials(const std::filesystem::path& dir) {
    static const jwt::PKey key = *jwt::GenerateRSAKey();
    std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    boost::json::object o{{"type", "service_account"},
                          {"project_id", "captcha-project"},
                          {"private_key_id", "kid-1"},
                          {"private_key", std::string(data, static_cast<size_t>(n))},
                          {"client_email", "captcha@captcha-project.example"},
                          {"token_uri", URL() + "/token"}};
    std::filesystem::create_directories(dir);
    const auto path = dir / "recaptcha-account.json";
    std::ofstream(path) << boost::json::serialize(o);
    return path.string();
  }

  std::vector<Asked> Assessments() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  int TokenGrants() {
    std::lock_guard lk(mu_);
    return grants_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.method == "POST" && r.path == "/token") {
      if (r.body.find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=") != 0) {
        w.WriteHeader(400);
        (void)w.Write(R"({"error":"unsupported_grant_type"})");
        return;
      }
      {
        std::lock_guard lk(mu_);
        ++grants_;
      }
      (void)w.Write(fmt::format(R"({{"access_token":"{}","expires_in":3600,"token_type":"Bearer"}})", kAccessToken));
      return;
    }
    if (r.method != "POST" || !r.path.starts_with("/v1/projects/") || !r.path.ends_with("/assessments")) {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":{"code":404,"message":"not found","status":"NOT_FOUND"}})");
      return;
    }
    {
      std::lock_guard lk(mu_);
      asked_.push_back({r.path, std::string(r.header.Get("Authorization")), r.body});
    }
    if (r.header.Get("Authorization") != std::string("Bearer ") + kAccessToken) {
      w.WriteHeader(401);
      (void)w.Write(R"({"error":{"code":401,"message":"unauthenticated","status":"UNAUTHENTICATED"}})");
      return;
    }
    boost::json::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    std::string token;
    if (!ec && v.is_object()) {
      if (auto* e = v.as_object().if_contains("event"); e && e->is_object()) {
        if (auto* t = e->as_object().if_contains("token"); t && t->is_string()) token = std::string(t->as_string());
      }
    }
    if (token == "broken") {
      w.WriteHeader(500);
      (void)w.Write(R"({"error":{"code":500,"message":"backend error","status":"INTERNAL"}})");
      return;
    }
    bool valid = true;
    double score = 0.9;
    std::string reason = "INVALID_REASON_UNSPECIFIED";
    if (token == "edge") {
      score = 0.3;
    } else if (token == "almost") {
      score = 0.29;
    } else if (token == "expired") {
      valid = false;
      reason = "EXPIRED";
    } else if (token != "human") {
      valid = false;
      score = 0;
      reason = "MALFORMED";
    }
    boost::json::object answer{
        {"name", r.path.substr(4) + "/a1"},
        {"event", {{"token", token}, {"siteKey", "site"}, {"expectedAction", "login"}}},
        {"riskAnalysis", {{"score", score}, {"reasons", boost::json::array{}}}},
        {"tokenProperties",
         {{"valid", valid}, {"invalidReason", reason}, {"hostname", "example.com"}, {"action", "login"},
          {"createTime", "2026-01-02T03:04:05Z"}}}};
    (void)w.Write(boost::json::serialize(answer));
  }

  std::mutex mu_;
  std::vector<Asked> asked_;
  int grants_ = 0;
  LoopbackServer server_;
};

}  // namespace zc::testing
