/*
 * Builds errors that double as HTTP answers and turns a chain of them into nested JSON.
 * NewHTTPError fills status, text, cause and trace once and hands out a shared const object.
 * WriteResponse sends what JSON() builds, and AppendInner calls JSON() again for each inner
 * HTTPError until a null or another kind of cause ends the nesting.
 */
#include "data/commonutil/httperror.h"

#include <stdexcept>

#include <boost/stacktrace.hpp>

#include "common/http/http.h"
#include "common/log.h"

namespace zc::data::commonutil {
namespace {

void AppendInner(std::string& out, const Error& inner) {
  if (!inner) {
    out += "null";
  } else if (auto h = std::dynamic_pointer_cast<const HTTPError>(inner.Shared())) {
    out += h->JSON();
  } else {
    out += "{}";
  }
}

}  // namespace

std::vector<Error> HTTPError::Causes() const {
  if (!Inner) return {};
  return {Inner};
}

std::string HTTPError::JSON() const {
  std::string out = R"({"description":)";
  log::AppendJSONString(out, Description);
  out += R"(,"inner":)";
  AppendInner(out, Inner);
  out += R"(,"stacktrace":)";
  log::AppendJSONString(out, Stacktrace);
  out += '}';
  return out;
}

void HTTPError::WriteResponse(http::ResponseWriter& w) const {
  w.Header().Set("Content-Type", "application/json");
  // Headers set after the status has been sent would be lost, so Content-Type comes first.
  w.WriteHeader(Code > 0 ? Code : 500);
  if (auto written = w.Write(JSON()); !written) {
    throw std::runtime_error("write error answer: " + written.error().Message());
  }
}

std::shared_ptr<const HTTPError> NewHTTPError(int status, std::string description, std::vector<Error> causes) {
  auto e = std::make_shared<HTTPError>();
  e->Code = status;
  e->Description = std::move(description);
  if (!causes.empty() && causes.front()) {
    e->Inner = causes.front();
    e->Description += ": " + e->Inner.Message();
    // Passing the trace on at each wrapping keeps the innermost one, nearest the failure.
    if (auto h = std::dynamic_pointer_cast<const HTTPError>(e->Inner.Shared())) e->Stacktrace = h->Stacktrace;
  }
  if (e->Stacktrace.empty()) e->Stacktrace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  return e;
}

}  // namespace zc::data::commonutil
