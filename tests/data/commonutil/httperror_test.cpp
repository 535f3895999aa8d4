#include "data/commonutil/httperror.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/http/http.h"
#include "common/json/codec.h"

namespace zc::data::commonutil {
namespace {

struct Answer {
  int status = 0;
  std::string content_type;
  boost::json::object body;
};

Answer Write(const HTTPError& e) {
  http::ResponseRecorder rec;
  e.WriteResponse(rec);
  auto parsed = json::ParseText(rec.Body());
  EXPECT_TRUE(parsed && parsed->is_object()) << rec.Body();
  Answer a;
  a.status = rec.Code();
  a.content_type = std::string(rec.ResultHeader().Get("Content-Type"));
  if (parsed && parsed->is_object()) a.body = parsed->as_object();
  return a;
}

TEST(HTTPError, StatusDescriptionCauseAndStack) {
  struct Case {
    const char* name;
    int status;
    std::vector<Error> causes;
    int want_status;
    const char* want_description;
    const char* want_inner;  // the JSON of "inner"
  } cases[] = {
      {"no status, no cause", 0, {}, 500, "bad thing", "null"},
      {"negative status", -3, {}, 500, "bad thing", "null"},
      {"status and a plain cause", 404, {NewError("no such report")}, 404, "bad thing: no such report", "{}"},
      {"a nil cause is no cause", 400, {Error()}, 400, "bad thing", "null"},
      {"only the first cause counts", 409, {NewError("first"), NewError("second")}, 409, "bad thing: first", "{}"},
  };
  for (const auto& c : cases) {
    auto e = NewHTTPError(c.status, "bad thing", c.causes);
    EXPECT_EQ(e->Message(), c.want_description) << c.name;
    Answer a = Write(*e);
    EXPECT_EQ(a.status, c.want_status) << c.name;
    EXPECT_EQ(a.content_type, "application/json") << c.name;
    EXPECT_EQ(a.body.size(), 3u) << c.name;  // "description", "inner", "stacktrace" and no code
    EXPECT_EQ(a.body["description"], c.want_description) << c.name;
    EXPECT_EQ(boost::json::serialize(a.body["inner"]), c.want_inner) << c.name;
    ASSERT_TRUE(a.body["stacktrace"].is_string()) << c.name;
    EXPECT_FALSE(a.body["stacktrace"].as_string().empty()) << c.name;
  }
}

TEST(HTTPError, AnHTTPErrorCauseGivesItsStackAndItsFields) {
  auto inner = NewHTTPError(403, "forbidden");
  auto mutable_inner = std::const_pointer_cast<HTTPError>(inner);
  mutable_inner->Stacktrace = "stack of the inner error";
  auto outer = NewHTTPError(500, "query failed", {AsError(inner)});
  EXPECT_EQ(outer->Stacktrace, "stack of the inner error");
  EXPECT_EQ(outer->Description, "query failed: forbidden");
  EXPECT_TRUE(Is(AsError(outer), AsError(inner)));
  Answer a = Write(*outer);
  EXPECT_EQ(boost::json::serialize(a.body["inner"]),
            R"({"description":"forbidden","inner":null,"stacktrace":"stack of the inner error"})");
}

class BrokenWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  Result<size_t> Write(std::string_view) override { return Fail(NewError("connection reset")); }
  int status_ = 0;

 private:
  http::Header header_;
};

TEST(HTTPError, ABodyThatCannotBeWrittenIsRaisedAfterTheStatus) {
  BrokenWriter w;
  auto e = NewHTTPError(418, "teapot");
  EXPECT_THROW(e->WriteResponse(w), std::runtime_error);
  EXPECT_EQ(w.status_, 418);
}

}  // namespace
}  // namespace zc::data::commonutil
