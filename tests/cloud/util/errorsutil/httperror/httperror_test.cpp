/*
 * Checks how a service error becomes the answer a client sees. AppErrToHttpErr looks through the
 * wrapped chain for a known kind and builds an HTTPError with status, key and description;
 * WriteResponse then sends it to a ResponseWriter. An error of no known kind becomes a 500 that
 * tells nothing of its cause. The tests settle which kind wins when several are nested, that
 * values are copied, the exact JSON bytes, and which database failures become a 503 with
 * Retry-After.
 */
#include "cloud/util/errorsutil/httperror/httperror.h"

#include <gtest/gtest.h>

#include "cloud/errors/apperror.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/http/http.h"
#include "common/pg/errors.h"
#include "common/unavailable.h"

namespace zc::httperror {
namespace {

namespace ae = zc::apperror;
using zc::errorsutil::WrapErr;

TEST(AppErrToHttpErr, MapsByKindInTheFixedOrder) {
  struct Case {
    const char* name;
    zc::Error err;
    int code;
    const char* key;
    const char* desc;
  };
  // Keys such as "k.404" are made up, so a row passes only if key and description came out of the
  // error itself. A stand-alone AppError keeps its key but loses its description: "shown never" is
  // replaced by the general text, because an error without a kind was not meant as an answer to
  // the client.
  const std::vector<Case> cases = {
      {"unauthenticated", ae::NewUnauthenticatedError("k.401", "d"), 401, "k.401", "d"},
      {"forbidden", ae::NewForbiddenError("k.403", "d"), 403, "k.403", "d"},
      {"not found wrapped twice", WrapErr("a", zc::Errorf("b: {}", ae::NewNotFoundError("k.404", "d"))), 404, "k.404", "d"},
      {"validation", ae::NewValidationError("k.400", "d"), 400, "k.400", "d"},
      {"load", ae::NewLoadError("k.429", "d"), 429, "k.429", "d"},
      {"payment", ae::NewPaymentRequiredError("k.402", "d"), 402, "k.402", "d"},
      {"unsupported", ae::NewUnsupportedError("k.415", "d"), 415, "k.415", "d"},
      {"limit", ae::NewLimitExceededError("k.413", "d"), 413, "k.413", "d"},
      {"conflict alone", ae::NewConflictError("k.409", "d"), 409, "k.409", "d"},
      {"bare app error", ae::NewAppError("error.bad.request", "shown never"), 500, "error.bad.request",
       "internal.server.error"},
      // Not-found wins over validation whichever is outer.
      {"validation outer", ae::NewValidationError("v", "v", ae::NewNotFoundError("nf", "nf")), 404, "nf", "nf"},
      {"not found outer", ae::NewNotFoundError("nf", "nf", ae::NewValidationError("v", "v")), 404, "nf", "nf"},
      // The stand-alone AppError test comes before the conflict test.
      {"conflict inside bare", ae::NewAppError("error.bare", "b", ae::NewConflictError("c", "c")), 500,
       "error.bare", "internal.server.error"},
      {"plain error", zc::NewError("entry not found in store"), 500, "internal.server.error",
       "internal.server.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = AppErrToHttpErr(c.err);
    // A fatal check, since the lines below dereference h.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Code, c.code);
    EXPECT_EQ(h->Key, c.key);
    EXPECT_EQ(h->Description, c.desc);
    // Without values the optional stays unset; it is not filled with an empty map.
    EXPECT_FALSE(h->Values.has_value());
  }
  // Even an empty error gives a 500 and not a null pointer.
  EXPECT_EQ(AppErrToHttpErr(zc::Error())->Code, 500);
}

// The older domain look-ups' missing domain keeps its text and is answered 404
// "error.domain.not.found", bare or wrapped; a caller that answers it with a kind of its own (a
// validation) keeps that answer once the not-found kind is left out. Other errors pass unchanged.
TEST(AppErrToHttpErr, TheOlderLayersMissingDomainIsNotFound) {
  const zc::Error missing = ae::NewDomainWithIDNotFound(42);
  EXPECT_EQ(missing.Message(), "domain with id [42] not found");
  EXPECT_TRUE(ae::IsDomainWithIDNotFound(missing));
  struct Case {
    const char* what;
    zc::Error err;
    int code;
    std::string key;
  };
  // Same text as missing but built by Errorf, so it lacks the kind. Its row expects 500, which
  // shows that the mapping does not compare messages.
  const zc::Error plain = zc::Errorf("domain with id [{}] not found", 42);
  const Case cases[] = {
      {"bare", missing, 404, "error.domain.not.found"},
      {"wrapped", zc::Errorf("failed to find domain: {}", missing), 404, "error.domain.not.found"},
      {"kind left out, under a validation", ae::NewValidationError("error.domain.not.found", "domain not found",
                                                                   ae::WithoutDomainNotFoundKind(missing)).Err(),
       400, "error.domain.not.found"},
      {"the same text made elsewhere", plain, 500, "internal.server.error"},
      {"the store's not-found", zc::Errorf("x: {}", zc::NewError("entry not found in store")), 500, "internal.server.error"},
  };
  for (const auto& c : cases) {
    auto h = AppErrToHttpErr(c.err);
    EXPECT_EQ(h->Code, c.code) << c.what;
    EXPECT_EQ(h->Key, c.key) << c.what;
  }
  EXPECT_EQ(AppErrToHttpErr(missing)->Description, "domain not found");
  // Stripping takes away the kind and keeps the text. This is what lets the validation row above
  // answer 400: with the kind still inside, the not-found answer would win and the caller's own
  // choice would be lost.
  const zc::Error stripped = ae::WithoutDomainNotFoundKind(missing);
  EXPECT_EQ(stripped.Message(), missing.Message());
  EXPECT_FALSE(ae::IsDomainWithIDNotFound(stripped));
  EXPECT_FALSE(ae::IsDomainWithIDNotFound(plain));
  EXPECT_TRUE(zc::Is(ae::WithoutDomainNotFoundKind(plain), plain));  // unchanged
  // An empty error stays empty, so stripping does not make a failure out of success.
  EXPECT_FALSE(ae::WithoutDomainNotFoundKind(zc::Error{}));
  // Two missing domains share the kind, not the text.
  EXPECT_EQ(ae::NewDomainWithIDNotFound(7).Message(), "domain with id [7] not found");
  EXPECT_TRUE(ae::IsDomainWithIDNotFound(ae::NewDomainWithIDNotFound(7)));
}

TEST(AppErrToHttpErr, CopiesValuesAndReturnsAFoundHTTPErrorItself) {
  auto svc = ae::NewNotFoundError("error.x", "x").WithValue("id", "7");
  auto h = AppErrToHttpErr(svc);
  ASSERT_TRUE(h->Values.has_value());
  EXPECT_EQ(h->Body(), "{\"code\":404,\"description\":\"x\",\"key\":\"error.x\",\"values\":{\"id\":\"7\"}}\n");
  // The answer holds its own copy of the values. Setting "id" to "8" here leaves "7" in the
  // service error, which may be shared with others holding the same pointer.
  h->SetValue("id", "8");
  EXPECT_EQ(svc->App().Values->at("id"), "7");

  auto bare = ae::NewAppError("error.b", "b");
  bare->SetValue("n", "1");
  // Values of a stand-alone AppError are passed on too, although its description is withheld.
  EXPECT_EQ(AppErrToHttpErr(bare)->Values->at("n"), "1");

  auto answer = std::make_shared<HTTPError>(418, "teapot", "error.teapot");
  zc::Error wrapped = WrapErr("handler", zc::Error(answer));
  // Compares pointers: an HTTPError already in the chain is handed back as the same object, so its
  // unusual status 418 and its text survive the wrapping.
  EXPECT_EQ(AppErrToHttpErr(wrapped).get(), answer.get());
}

TEST(HTTPError, TextBodyAndSmallOperations) {
  HTTPError h(403, "a <b> & c", "error.forbidden");
  EXPECT_EQ(h.Message(), "status code: 403 with key: error.forbidden, with description: a <b> & c");
  EXPECT_EQ(h.Body(), "{\"code\":403,\"description\":\"a \\u003cb\\u003e \\u0026 c\",\"key\":\"error.forbidden\"}\n");
  EXPECT_TRUE(h.IsForbiddenError());
  EXPECT_FALSE(h.IsNotFoundError() || h.IsNotBadRequestError() || h.IsInternalServerError());

  h.Values.emplace();  // empty map: still left out
  EXPECT_EQ(h.Body().find("values"), std::string::npos);
  // WithValues adds to what is there: "z", set before it, is still present afterwards. nullopt is
  // accepted and adds nothing. The body lists "a" before "z" because the map is ordered by key,
  // not by insertion.
  h.WithValues(std::nullopt).WithValue("z", "1").WithValues(std::map<std::string, std::string>{{"a", "2"}});
  EXPECT_EQ(h.Body(), "{\"code\":403,\"description\":\"a \\u003cb\\u003e \\u0026 c\",\"key\":\"error.forbidden\","
                      "\"values\":{\"a\":\"2\",\"z\":\"1\"}}\n");

  HTTPError zero(0, "", "");
  // Code is kept as given, but Status is what goes on the wire. 0 and -1 are no HTTP statuses, so
  // 500 is sent in their place, while the body still shows the code 0.
  EXPECT_EQ(zero.Status(), 500);
  EXPECT_EQ(zero.Body(), "{\"code\":0,\"description\":\"\",\"key\":\"\"}\n");
  EXPECT_EQ(HTTPError(-1, "", "").Status(), 500);
  EXPECT_EQ(HTTPError(404, "", "").Status(), 404);
}

}  // namespace
}  // namespace zc::httperror

namespace zc::httperror {
namespace {

// A writer whose body writes fail, as on a connection the client has closed.
class BrokenWriter final : public zc::http::ResponseWriter {
 public:
  zc::http::Header& Header() override { return header; }
  void WriteHeader(int s) override { status = s; }
  // Fails on the first body write, after WriteHeader has already recorded its status.
  zc::Result<size_t> Write(std::string_view) override { return zc::Fail(zc::NewError("broken pipe")); }
  zc::http::Header header;
  int status = 0;
};

TEST(HTTPError, WriteResponseSetsTypeStatusAndBody) {
  zc::http::ResponseRecorder rec;
  // A type set earlier by a handler must be replaced. Were it added to, the list of values checked
  // below would have two entries.
  rec.Header().Set("Content-Type", "text/plain; charset=utf-8");
  auto h = AppErrToHttpErr(zc::NewError("entry not found in store"));
  EXPECT_FALSE(h->WriteResponse(rec));
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.ResultHeader().Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(rec.Body(), "{\"code\":500,\"description\":\"internal.server.error\",\"key\":\"internal.server.error\"}\n");

  zc::http::ResponseRecorder zero;
  // The status sent and the code in the body differ here: 500 on the status line, 0 in the JSON.
  EXPECT_FALSE(HTTPError(0, "d", "k").WriteResponse(zero));
  EXPECT_EQ(zero.Code(), 500);
  EXPECT_EQ(zero.Body(), "{\"code\":0,\"description\":\"d\",\"key\":\"k\"}\n");

  // A status without a body is answered without one, and without its type.
  for (int status : {204, 304}) {
    zc::http::ResponseRecorder none;
    // HTTP forbids a body with 204 and 304, so sending one could upset the reading of the next
    // answer on the same connection. The description is dropped without an error.
    EXPECT_FALSE(HTTPError(status, "storageQuota.empty", "storageQuota.empty").WriteResponse(none)) << status;
    EXPECT_EQ(none.Code(), status);
    EXPECT_EQ(none.Body(), "") << status;
    EXPECT_FALSE(none.ResultHeader().Has("Content-Type")) << status;
  }

  BrokenWriter broken;
  // The write error comes back to the caller, but the 404 has already gone out by then, so it is
  // too late to answer with another status.
  zc::Error err = HTTPError(404, "d", "k").WriteResponse(broken);
  EXPECT_EQ(err.Message(), "broken pipe");
  EXPECT_EQ(broken.status, 404);
}

// A neighbour that could not be reached did no work of the request: the caller is asked to come
// again. A session lost under a statement, whose work may have been done, stays an internal
// failure, and so does every kind the service chose itself.
TEST(AppErrToHttpErr, AnUnreachableNeighbourIsAskedToComeAgain) {
  auto unreachable = zc::Error(std::make_shared<zc::pg::ConnectionError>(
      zc::pg::ConnectionError::kUnreachable, "pg: connect: connection to server at \"127.0.0.1\", port 5432 failed"));
  auto lost = zc::Error(std::make_shared<zc::pg::ConnectionError>(zc::pg::ConnectionError::kLost,
                                                                  "pg: receive: server closed the connection"));
  // A server that is starting up does answer, so this is a ServerError and not a ConnectionError.
  // It has to be recognised by its code to get the same 503.
  auto starting = std::make_shared<zc::pg::ServerError>();
  starting->severity = "FATAL";
  starting->code = "57P03";
  starting->message = "the database system is starting up";
  // A refusal caused by the statement itself: sending the same request again would not help, so
  // its row expects 500.
  auto duplicate = std::make_shared<zc::pg::ServerError>();
  duplicate->severity = "ERROR";
  duplicate->code = "23505";
  // Builds errors that differ in their code alone, so the different answers below must come from
  // it. 53100, 53200 and 53300 give 503 but 53400 gives 500: the common beginning "53" is not
  // enough to decide.
  auto state = [](const char* code) {
    auto e = std::make_shared<zc::pg::ServerError>();
    e->severity = "ERROR";
    e->code = code;
    return zc::Error(e);
  };
  // Rows 0 and 4 are used again by index after the loop, so a new row belongs at the end or those
  // indexes must move with it.
  struct Case {
    const char* name;
    zc::Error err;
    int code;
    const char* key;
  } cases[] = {
      {"connect failed", zc::Errorf("failed to get user: {}", unreachable), 503, "service.unavailable"},
      {"in a stand-alone AppError", ae::NewAppError("error.failed.get.user", "failed", unreachable), 503,
       "service.unavailable"},
      {"starting up", zc::Errorf("get: {}", zc::Error(starting)), 503, "service.unavailable"},
      {"the mark itself", zc::Errorf("redis: {}", zc::ErrUnavailable()), 503, "service.unavailable"},
      {"lost under a statement", zc::Errorf("update: {}", lost), 500, "internal.server.error"},
      {"a refusal of the server", zc::Errorf("insert: {}", zc::Error(duplicate)), 500, "internal.server.error"},
      {"its disk full", zc::Errorf("insert: {}", state("53100")), 503, "service.unavailable"},
      {"out of its memory", zc::Errorf("select: {}", state("53200")), 503, "service.unavailable"},
      {"no connection free", zc::Errorf("connect: {}", state("53300")), 503, "service.unavailable"},
      {"a limit of its configuration", zc::Errorf("select: {}", state("53400")), 500, "internal.server.error"},
      {"a kind comes first", ae::NewNotFoundError("error.user.not.found", "no user", unreachable), 404,
       "error.user.not.found"},
  };
  for (const auto& c : cases) {
    auto h = AppErrToHttpErr(c.err);
    EXPECT_EQ(h->Code, c.code) << c.name;
    EXPECT_EQ(h->Key, c.key) << c.name;
  }
  zc::http::ResponseRecorder rec;
  EXPECT_FALSE(AppErrToHttpErr(cases[0].err)->WriteResponse(rec));
  EXPECT_EQ(rec.Code(), 503);
  // The header goes with the 503 only; the 500 written below must not carry it, since it would
  // invite a repeat of work that may already have been done.
  EXPECT_EQ(rec.ResultHeader().Get("Retry-After"), "1");
  EXPECT_EQ(rec.Body(), "{\"code\":503,\"description\":\"service.unavailable\",\"key\":\"service.unavailable\"}\n");
  zc::http::ResponseRecorder internal;
  EXPECT_FALSE(AppErrToHttpErr(cases[4].err)->WriteResponse(internal));
  EXPECT_EQ(internal.ResultHeader().Get("Retry-After"), "");
}

}  // namespace
}  // namespace zc::httperror
