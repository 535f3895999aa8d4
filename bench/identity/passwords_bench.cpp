// The password check of a login (yescrypt at libcrypt's default cost) beside the same check by
// Python's crypt module (libcrypt under an interpreter loop) over the same hash, in the same run;
// and the VMS-side password form (10,001 SHA-256 digests) beside the same digests through
// OpenSSL's digest context.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "cloud/services/user/passwords.h"
#include "common/crypto/encryption.h"

namespace {

constexpr const char* kPassword = "correct horse battery staple";

const std::string& StoredHash() {
  static const std::string h = zc::services::user::HashPassword(kPassword).value();
  return h;
}

// What a login pays: VerifyPassword on the stored "$y$" hash (right password).
void BM_VerifyPassword(benchmark::State& state) {
  const std::string& h = StoredHash();
  for (auto _ : state) {
    auto m = zc::services::user::VerifyPassword(h, "", kPassword);
    if (!m.ok) state.SkipWithError("password did not verify");
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(h.substr(0, h.find('$', 3) + 1));
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// A new hash (fresh salt), as a password change or a new user pays.
void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::services::user::HashPassword(kPassword));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

// The anchor: Python's crypt.crypt of the same password against the same hash. Each iteration
// starts one interpreter that times 10 checks itself (the start-up is not counted) and reports the
// time of one.
void BM_PythonCryptAnchor(benchmark::State& state) {
  const std::string cmd = std::string("/usr/bin/python3 -W ignore -c '") +
                          "import crypt,sys,time\n"
                          "h=sys.argv[1]; p=sys.argv[2]\n"
                          "assert crypt.crypt(p,h)==h\n"
                          "t=time.perf_counter()\n"
                          "for _ in range(10): crypt.crypt(p,h)\n"
                          "print((time.perf_counter()-t)/10)' '" +
                          StoredHash() + "' '" + kPassword + "'";
  for (auto _ : state) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
      state.SkipWithError("python3 did not start");
      return;
    }
    char buf[64] = {};
    const bool read = fgets(buf, sizeof buf, f) != nullptr;
    if (pclose(f) != 0 || !read) {
      state.SkipWithError("python3 crypt failed");
      return;
    }
    state.SetIterationTime(std::stod(buf));
  }
}
BENCHMARK(BM_PythonCryptAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The VMS-side form of a password, as a directory import pays for each new user.
void BM_VMSPasswordHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zc::encryption::EncryptVMSPassword(kPassword));
}
BENCHMARK(BM_VMSPasswordHash)->Unit(benchmark::kMicrosecond);

// The same forms made a few at a time, as a directory import makes them (the time is per call of
// kVMSPasswordLanes forms; items per second count forms).
void BM_VMSPasswordHashesSideBySide(benchmark::State& state) {
  static_assert(zc::encryption::kVMSPasswordLanes == 4);
  const std::string_view passwords[zc::encryption::kVMSPasswordLanes] = {kPassword, kPassword, kPassword, kPassword};
  std::string hashes[zc::encryption::kVMSPasswordLanes];
  for (auto _ : state) benchmark::DoNotOptimize(zc::encryption::EncryptVMSPasswords(passwords, hashes));
  state.SetItemsProcessed(state.iterations() * zc::encryption::kVMSPasswordLanes);
}
BENCHMARK(BM_VMSPasswordHashesSideBySide)->Unit(benchmark::kMicrosecond);

// The anchor: the same 10,001 digests through an EVP digest context (the digest fetched once,
// the context reused), the usual way of writing them.
void BM_VMSPasswordEVPAnchor(benchmark::State& state) {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string input(60, 'x');  // about the UTF-16 salt and password
  unsigned char digest[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, sha256, nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    for (int i = 0; i < 10000; ++i) {
      EVP_DigestInit_ex(ctx, sha256, nullptr);
      EVP_DigestUpdate(ctx, digest, sizeof digest);
      EVP_DigestFinal_ex(ctx, digest, &len);
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha256);
}
BENCHMARK(BM_VMSPasswordEVPAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
