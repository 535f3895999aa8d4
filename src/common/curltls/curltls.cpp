/*
 * Picks a CA file from the environment and sets a handle's TLS options one by one; after a failure
 * the remaining options are skipped.
 */
#include "common/curltls/curltls.h"

#include <cstdlib>

namespace zc::curltls {

std::string CABundleFromEnvironment() {
  for (const char* key : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    // A variable set to nothing counts as unset, so the next name gets its turn.
    if (const char* v = std::getenv(key); v != nullptr && *v != '\0') return v;
  }
  return {};
}

CURLcode Apply(CURL* handle) {
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::string ca = CABundleFromEnvironment(); rc == CURLE_OK && !ca.empty()) {
    rc = curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());  // libcurl keeps its own copy
  }
  return rc;
}

}  // namespace zc::curltls
