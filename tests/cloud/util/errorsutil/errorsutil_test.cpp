/*
 * Checks that wrapping an error puts text in front while the cause can still be found by identity
 * and by type, and that the no-rows test goes by the error value in the chain.
 */
#include "cloud/util/errorsutil/errorsutil.h"

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"

namespace zc::errorsutil {
namespace {

TEST(WrapErr, PutsTheMessageInFrontAndKeepsTheCause) {
  // An empty Error means success and stays empty when wrapped, so success does not turn into
  // failure.
  EXPECT_FALSE(WrapErr("failed exec request", zc::Error()));
  zc::Error cause = apperror::NewNotFoundError("error.nf", "missing");
  zc::Error err = WrapErr("failed exec request", cause);
  EXPECT_EQ(err.Message(), "failed exec request; error: error.nf: missing");
  EXPECT_TRUE(zc::Is(err, cause));
  // err is wrapped once already, so the type is found two levels down.
  EXPECT_NE(zc::As<apperror::NotFoundError>(WrapErr("outer", err)), nullptr);
}

TEST(IsPGNoRowsErr, RecognisesBothNoRowsErrorsBareOrWrapped) {
  EXPECT_EQ(ErrNoRows().Message(), "sql: no rows in result set");
  EXPECT_EQ(ErrQueryNotFound().Message(), "not found");
  EXPECT_TRUE(IsPGNoRowsErr(ErrNoRows()));
  EXPECT_TRUE(IsPGNoRowsErr(WrapErr("failed exec request", ErrNoRows())));
  EXPECT_TRUE(IsPGNoRowsErr(zc::Errorf("get user: {}", ErrQueryNotFound())));
  EXPECT_FALSE(IsPGNoRowsErr(zc::Error()));
  // The same text in another value is not the no-rows error.
  EXPECT_FALSE(IsPGNoRowsErr(zc::NewError("sql: no rows in result set")));
  EXPECT_FALSE(IsPGNoRowsErr(apperror::ErrNotFound()));
}

}  // namespace
}  // namespace zc::errorsutil
