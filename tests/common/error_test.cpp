/*
 * Tests how Error values compare, wrap and join, and how Result carries one. Leaf errors come from
 * NewError or CodeError, Errorf and Join build trees of causes from them, and Is and As search
 * those trees.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace zc {
namespace {

// A concrete type for As to look for, with a code that tells two instances apart.
class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, NilIsFalseAndPrintsNil) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  EXPECT_TRUE(Is(nil, Error()));
}

TEST(Error, IdentityNotText) {
  Error a = NewError("same");
  Error b = NewError("same");
  EXPECT_EQ(a, a);
  // Equality goes by the error object, not its message, so two calls with the same text give
  // different errors.
  EXPECT_NE(a, b);
  EXPECT_FALSE(Is(a, b));
}

TEST(Error, ErrorfKeepsEveryErrorArgumentAsCause) {
  Error root = NewError("sql: no rows in result set");
  Error wrapped = Errorf("{}; error: {}", "failed exec request", root);
  EXPECT_EQ(wrapped.Message(), "failed exec request; error: sql: no rows in result set");
  EXPECT_TRUE(Is(wrapped, root));
  Error twice = Errorf("outer: {}", wrapped);
  EXPECT_TRUE(Is(twice, root));
  EXPECT_TRUE(Is(twice, wrapped));
}

TEST(Error, JoinDropsNilsAndSearchesEveryCauseInOrder) {
  // Joining nothing but nils gives nil, so the result still reads as success.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error first = Error(std::make_shared<CodeError>(1));
  Error second = Error(std::make_shared<CodeError>(2));
  Error joined = Join({first, Error(), second});
  EXPECT_EQ(joined.Message(), "code 1\ncode 2");
  EXPECT_TRUE(Is(joined, first));
  EXPECT_TRUE(Is(joined, second));
  // As finds the first match depth first.
  auto found = As<CodeError>(Errorf("w: {}", joined));
  ASSERT_TRUE(found);
  // Both causes match the type; the one joined first is returned.
  EXPECT_EQ(found->code, 1);
  EXPECT_FALSE(As<CodeError>(NewError("plain")));
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](int v) -> Result<int> {
    if (v < 0) return Fail(NewError("negative"));
    return v * 2;
  };
  EXPECT_EQ(parse(2).value(), 4);
  EXPECT_EQ(parse(-1).error().Message(), "negative");
}

}  // namespace
}  // namespace zc
