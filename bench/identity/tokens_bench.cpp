// Access-token parse and check beside a bare OpenSSL HMAC-SHA-256 over the same signing input,
// and the token step of introspection: the kind read without verification, then the kind's check.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cloud/services/auth/service.h"
#include "common/json/codec.h"
#include "common/jwt/jwt.h"

namespace {

using zc::services::auth::Service;
using zc::services::auth::Settings;

std::string SampleToken() {
  zc::model::ZarnexRerozClaims c;
  c.UserID = 123456;
  c.UserName = "Benchmark User";
  c.ClientID = "web-0f5c2b1e-9a77-4c1e-8f0e-4b7d3c2a1f00";
  c.ClientType = "web";
  c.Type = "accessToken";
  c.Version = "v2";
  c.CreatedAt = zc::Time::Now();
  c.Issuer = "Reroz";
  c.IssuedAt = c.CreatedAt.Unix();
  c.ExpiresAt = c.IssuedAt + 86400;
  return zc::jwt::SignHS256(zc::json::Marshal(c), "bench-access-secret");
}

Service& Svc() {
  static Settings s = [] {
    Settings x;
    x.AccessTokenSecret = "bench-access-secret";
    x.RefreshTokenSecret = "bench-refresh-secret";
    return x;
  }();
  static Service svc(s, nullptr, nullptr);
  return svc;
}

// The whole check: split, decode, algorithm, HMAC, constant-time compare, JSON claims, times, kind.
void BM_ParseAccessToken(benchmark::State& state) {
  std::string token = SampleToken();
  for (auto _ : state) {
    auto c = Svc().ParseAccessToken(token);
    if (!c) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ParseAccessToken);

// What introspection pays before any store call: the payload read once to learn the kind, then
// the check of that kind.
void BM_IntrospectionTokenStep(benchmark::State& state) {
  std::string token = SampleToken();
  for (auto _ : state) {
    auto kind = zc::services::auth::DecodeUnverified(token);
    if (!kind || kind->Type != "accessToken") state.SkipWithError("decode failed");
    auto c = Svc().ParseAccessToken(token);
    if (!c) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_IntrospectionTokenStep);

// The anchor: only the HMAC of the same signing input.
void BM_OpenSSLHMACSHA256(benchmark::State& state) {
  std::string token = SampleToken();
  std::string signing = token.substr(0, token.rfind('.'));
  std::string key = "bench-access-secret";
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), out, &len);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSSLHMACSHA256);

}  // namespace

BENCHMARK_MAIN();
