// Addresses of the loopback servers that scripts/test starts. A test that needs a server calls
// one of these; when the variable is missing the test fails (it never skips silently).
#pragma once

#include <string>

namespace zc::testing {

// Value of an environment variable set by scripts/test; records a test failure when unset.
std::string RequiredEnv(const char* name);

inline std::string PostgresURL() { return RequiredEnv("ZC_TEST_PG_URL"); }
// The test Redis as "host:port": one key space that every test program of the run shares.
inline std::string RedisHostPort() { return RequiredEnv("ZC_TEST_REDIS_ADDR"); }
// The test Redis as a URL naming a database of this test program's own, emptied when it is first
// handed out. Test programs run at once and each makes the same rows in a database of its own
// (domain 201, LDAP source 1), so their Redis keys (locks, limits, parked logins) must stay apart
// as well, or one program finds another's lock on "its" domain.
std::string RedisAddr();
inline std::string NatsURL() { return RequiredEnv("ZC_TEST_NATS_URL"); }
// moto_server's S3 endpoint ("127.0.0.1:port") and the access key that signs requests to it.
inline std::string S3Endpoint() { return RequiredEnv("ZC_TEST_S3_ENDPOINT"); }
inline std::string S3AccessKey() { return RequiredEnv("ZC_TEST_S3_ACCESS_KEY"); }
inline std::string S3SecretKey() { return RequiredEnv("ZC_TEST_S3_SECRET_KEY"); }

}  // namespace zc::testing
