/*
 * Builds errors from a text and their direct causes, and searches them by identity. Leaf, wrapped
 * and joined errors share one body class, held by shared pointer, so copies of an Error compare
 * equal.
 */
#include "common/error.h"

namespace zc {
namespace {

class TextError final : public ErrorImpl {
 public:
  TextError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::vector<Error> ErrorImpl::Causes() const { return {}; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

std::vector<Error> Error::Causes() const { return impl_ ? impl_->Causes() : std::vector<Error>{}; }

// Each call makes a new body, so two errors of the same text are still different to Is.
Error NewError(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text), std::vector<Error>{}));
}

Error WrapWithText(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<TextError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].Message();
  }
  return WrapWithText(std::move(text), std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // Walk never visits a nil error, so a nil target is answered here: only a nil err matches it.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e == target; });
}

}  // namespace zc
