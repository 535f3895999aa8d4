// The TLS rules of every libcurl client (the HTTP client, mailprobe): TLS 1.2 or later whatever
// the OpenSSL configuration allows, and the trusted certificate authorities of CURL_CA_BUNDLE or,
// without it, SSL_CERT_FILE (a file of PEM certificates, as the Redis and NATS clients read it);
// the system's own when neither is set. Certificates and host names are always checked.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zc::curltls {

// The CA file the rules above choose; empty for the system's.
std::string CABundleFromEnvironment();

// Applies the rules to an easy handle; the first option libcurl refuses is returned.
CURLcode Apply(CURL* handle);

}  // namespace zc::curltls
