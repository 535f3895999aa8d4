/*
 * Builds the service's errors and turns an error chain into the status and text a client receives.
 * Marker errors wrap a cause without changing its text, and ConvertHTTPErrorToResponse walks the
 * chain for them to choose between 500 and 503 and to find which texts to hide.
 */
#include "uploader/model/errors.h"

#include "common/log.h"
#include "common/unavailable.h"

namespace zc::uploader::model {

Error NewHTTPError(int status, std::string description) {
  return Error(std::make_shared<HTTPError>(status, std::move(description)));
}

std::shared_ptr<const HTTPError> HTTPErrorOf(const Error& err) { return As<HTTPError>(err); }

Error DatabaseFailed(Error err) {
  if (!err) return err;
  return Error(std::make_shared<DatabaseFailure>(std::move(err)));
}

namespace {

class LeftDoneMark final : public ErrorImpl {
 public:
  explicit LeftDoneMark(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};

bool HasLeftDone(const Error& err) {
  if (!err) return false;
  if (dynamic_cast<const LeftDoneMark*>(err.Get()) != nullptr) return true;
  for (const auto& cause : err.Causes()) {
    if (HasLeftDone(cause)) return true;
  }
  return false;
}

// The texts of the database failures in err's chain.
void DatabaseTexts(const Error& err, std::vector<std::string>& out) {
  if (!err) return;
  // The walk stops at the outermost failure of a branch, since its text is what the wrapping steps
  // embed.
  if (dynamic_cast<const DatabaseFailure*>(err.Get()) != nullptr) {
    out.push_back(err.Message());
    return;
  }
  for (const auto& cause : err.Causes()) DatabaseTexts(cause, out);
}

}  // namespace

Error LeftDone(Error err) {
  if (!err) return err;
  return Error(std::make_shared<LeftDoneMark>(std::move(err)));
}

bool DatabaseUnreachable(const Error& err) {
  if (!err) return false;
  // ErrUnavailable counts only beneath a DatabaseFailure; the same mark from another source does
  // not lead to 503.
  if (dynamic_cast<const DatabaseFailure*>(err.Get()) != nullptr) return Is(err, ErrUnavailable());
  for (const auto& cause : err.Causes()) {
    if (DatabaseUnreachable(cause)) return true;
  }
  return false;
}

ErrorAnswer ConvertHTTPErrorToResponse(const Error& err) {
  // An HTTPError anywhere in the chain wins, even when a database failure is there too.
  if (auto h = HTTPErrorOf(err)) return {h->Status(), h->Description()};
  const int status = DatabaseUnreachable(err) && !HasLeftDone(err) ? 503 : 500;
  std::string text = err.Message();
  std::vector<std::string> hidden;
  DatabaseTexts(err, hidden);
  for (const auto& part : hidden) {
    // An empty part would match at every position, and the loop below would grow the text without
    // end.
    if (part.empty()) continue;
    const size_t at = text.find(part);
    // A text that does not embed its cause's: nothing of it is told.
    if (at == std::string::npos) return {status, std::string(kDatabaseFailed)};
    // The search resumes after the inserted words, so they are never scanned again: "get file
    // failed: <cause>" becomes "get file failed: the database failed".
    for (size_t i = at; i != std::string::npos; i = text.find(part, i + kDatabaseFailed.size())) {
      text.replace(i, part.size(), kDatabaseFailed);
    }
  }
  return {status, text};
}

std::string HTTPErrorBody(const std::string& description) {
  std::string out = "{\"description\":";
  log::AppendJSONString(out, description, false);
  out += ",\"inner\":null,\"stacktrace\":\"\"}\n";
  return out;
}

}  // namespace zc::uploader::model
