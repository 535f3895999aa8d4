// The security schemes of tests/common/openapi/pets.yaml, the small OpenAPI 3 document of the
// frame's tests, for each frame generated from it (Base: that frame's zc::pets::AuthMiddleWares):
// a request passes when its Authorization header names the scheme, and carries that name under
// "who"; any other is answered 401 "<scheme> refused". The head check admits the same.
#pragma once

#include <string>
#include <string_view>

#include "common/http/http.h"

namespace zc::testing {

template <class Base>
class PetSchemes final : public Base {
 public:
  void KeeperTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    Check("keeper", w, r, next);
  }
  void ShopTokenAuthMiddleWare(http::ResponseWriter& w, http::Request& r, const http::Handler& next) override {
    Check("shop", w, r, next);
  }
  bool HeadCheck(std::string_view scheme, const http::Request& r) override {
    return r.header.Get("Authorization") == (scheme == "KeeperToken" ? "keeper" : "shop");
  }

 private:
  static void Check(std::string_view want, http::ResponseWriter& w, http::Request& r, const http::Handler& next) {
    if (r.header.Get("Authorization") != want) {
      w.WriteHeader(401);
      (void)w.Write(std::string(want) + " refused");
      return;
    }
    r.ctx = r.ctx.WithValue("who", std::string(want));
    next(w, r);
  }
};

}  // namespace zc::testing
