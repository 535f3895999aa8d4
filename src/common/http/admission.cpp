#include "common/http/admission.h"

#include "common/http/clientip.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>

namespace zc::http {

namespace ip = boost::asio::ip;

struct ServiceAdmission::Rule {
  std::vector<ip::network_v4> v4;
  std::vector<ip::network_v6> v6;
};

ServiceAdmission::ServiceAdmission() : rule_(std::make_unique<Rule>()) {}
ServiceAdmission::~ServiceAdmission() = default;

Result<std::shared_ptr<const ServiceAdmission>> ServiceAdmission::New(std::string token,
                                                                      const std::vector<std::string>& allowed) {
  std::shared_ptr<ServiceAdmission> a(new ServiceAdmission());
  a->token_ = std::move(token);
  for (const auto& raw : allowed) {
    std::string text = raw;
    if (text.find('/') == std::string::npos) text += text.find(':') == std::string::npos ? "/32" : "/128";
    boost::system::error_code ec;
    auto n4 = ip::make_network_v4(text, ec);
    if (!ec) {
      a->rule_->v4.push_back(n4.canonical());
      continue;
    }
    ec.clear();
    auto n6 = ip::make_network_v6(text, ec);
    if (ec) return Fail(NewError(fmt::format("invalid allowed network \"{}\"", raw)));
    a->rule_->v6.push_back(n6.canonical());
  }
  return std::shared_ptr<const ServiceAdmission>(std::move(a));
}

bool ServiceAdmission::Admit(const Request& r) const {
  const auto given = r.header.Get(kServiceTokenHeader);
  if (!token_.empty() && given.size() == token_.size() &&
      CRYPTO_memcmp(given.data(), token_.data(), token_.size()) == 0) {
    return true;
  }
  if (!r.header.Values("X-Forwarded-For").empty() || !r.header.Values("X-Real-IP").empty()) return false;
  boost::system::error_code ec;
  auto a = ip::make_address(PeerHost(r), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    for (const auto& n : rule_->v4) {
      if (ip::network_v4(a.to_v4(), n.prefix_length()).canonical() == n) return true;
    }
    return false;
  }
  for (const auto& n : rule_->v6) {
    if (ip::network_v6(a.to_v6(), n.prefix_length()).canonical() == n) return true;
  }
  return false;
}

}  // namespace zc::http
