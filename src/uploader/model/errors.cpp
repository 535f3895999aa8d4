#include "uploader/model/errors.h"

#include "common/log.h"

namespace zc::uploader::model {

Error NewHTTPError(int status, std::string description) {
  return Error(std::make_shared<HTTPError>(status, std::move(description)));
}

std::shared_ptr<const HTTPError> HTTPErrorOf(const Error& err) { return As<HTTPError>(err); }

ErrorAnswer ConvertHTTPErrorToResponse(const Error& err) {
  if (auto h = HTTPErrorOf(err)) return {h->Status(), h->Description()};
  return {500, err.Message()};
}

std::string HTTPErrorBody(const std::string& description) {
  std::string out = "{\"description\":";
  log::AppendJSONString(out, description, false);
  out += ",\"inner\":null,\"stacktrace\":\"\"}\n";
  return out;
}

}  // namespace zc::uploader::model
