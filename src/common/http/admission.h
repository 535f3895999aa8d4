// Service admission: who may call a program's internal routes. A request is admitted when its
// header X-Service-Token equals the program's internal token (compared in constant time; an
// empty token matches nothing), or when the connection itself comes from an allowed network
// (loopback by default) and carries no X-Forwarded-For or X-Real-IP, so that nothing relayed by
// a proxy on the same machine is admitted by its address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http/http.h"

namespace zc::http {

inline constexpr std::string_view kServiceTokenHeader = "X-Service-Token";

class ServiceAdmission {
 public:
  // The networks as CIDR texts ("127.0.0.0/8", "::1/128") or single addresses. Error: "invalid
  // allowed network %q".
  static Result<std::shared_ptr<const ServiceAdmission>> New(std::string token, const std::vector<std::string>& allowed);
  // Loopback networks only, the default of every program.
  static std::vector<std::string> LoopbackNetworks() { return {"127.0.0.0/8", "::1/128"}; }

  bool Admit(const Request& r) const;

  ~ServiceAdmission();

 private:
  ServiceAdmission();
  struct Rule;
  std::string token_;
  std::unique_ptr<Rule> rule_;
};

}  // namespace zc::http
