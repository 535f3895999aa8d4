// The media server's client against a stand-in of its control API on loopback: the requests it
// sends and how it reads the answers.
#include "cloud/service/streaming/mediaserver.h"

#include <gtest/gtest.h>

#include "cloud/errors/entity.h"
#include "cloud/service/streaming/boilerplate/api_client.h"
#include "common/unavailable.h"
#include "support/mediaserver_standin.h"

namespace zc::service::streaming {
namespace {

namespace bp = zc::service::streaming::boilerplate;

TEST(MediaServerClient, SendsOnePathSegmentAndTheQueryOfTheSetParameters) {
  zc::testing::MediaServerStandIn media;
  for (const std::string base : {"http://" + media.Addr(), "http://" + media.Addr() + "/"}) {
    SCOPED_TRACE(base);
    auto cli = bp::Client::New(base);
    ASSERT_TRUE(cli);
    // Both spellings of the base end up with exactly one trailing slash, to which the routes are
    // appended.
    EXPECT_EQ((*cli)->Server, "http://" + media.Addr() + "/");
    // The slash inside the name has to travel as %2F; a bare one would split the name into two
    // path segments.
    ASSERT_TRUE((*cli)->PathsGet(Context(), "live/AB-CD"));
    // Null parameters are allowed and leave out the query, question mark included.
    ASSERT_TRUE((*cli)->PathsList(Context(), nullptr));
    bp::PathsListParams page{.Page = 2};
    ASSERT_TRUE((*cli)->PathsList(Context(), &page));
    bp::RtmpConnsListParams both{.ItemsPerPage = 5, .Page = 2};
    ASSERT_TRUE((*cli)->RtmpConnsList(Context(), &both));
    // In the query a space becomes "+", a slash %2F and a colon %3A.
    bp::RecordingsDeleteSegmentParams seg{.Path = "live/a b", .Start = "2026-12-19T10:00:00Z"};
    ASSERT_TRUE((*cli)->RecordingsDeleteSegment(Context(), &seg));
    ASSERT_TRUE((*cli)->RtmpConnsKick(Context(), "c/1"));
  }
  // Listed in the order of the calls above, since the comparison goes by position.
  const std::vector<std::string> once = {
      "GET /v3/paths/get/live%2FAB-CD",
      "GET /v3/paths/list",
      "GET /v3/paths/list?page=2",
      "GET /v3/rtmpconns/list?itemsPerPage=5&page=2",
      "DELETE /v3/recordings/deletesegment?path=live%2Fa+b&start=2026-12-19T10%3A00%3A00Z",
      "POST /v3/rtmpconns/kick/c%2F1",
  };
  auto asked = media.Asked();
  ASSERT_EQ(asked.size(), 2 * once.size());
  // The index wraps round: with six entries, asked[6] is the second round's first request and is
  // compared with once[0].
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], once[i % once.size()]);
}

// Feeds each answer to a path read and to a kick, and checks both the error text and the kind of
// error, because callers decide by the kind whether something is missing, unavailable or unusable.
TEST(MediaServerClient, ReadsTheAnswers) {
  zc::testing::MediaServerStandIn media;
  auto cli = NewMediaServerHttpClient(media.Addr());
  const std::string notFound = "entity not found";
  // An expected text that ends in "error: " is compared as a prefix only, as the parser's own
  // wording follows it.
  struct Case {
    const char* name;
    zc::testing::MediaServerStandIn::Answer answer;
    std::string get, kick;  // the two calls' errors, "" for success
    bool unavailable = false;  // both errors tell of the media server's own failure
  };
  // The status decides first: 404 means not found whatever the body, and the 5xx cases count as
  // unavailable while 302 and 400 do not. For a 200 only the path read looks at the body, so the
  // kick succeeds even on "hello". A JSON error body is decoded as well, which is why a 400 with
  // "[1]" ends in a parse error for both calls.
  const std::vector<Case> cases = {
      {"404 with a JSON error", {404, R"({"error":"path not found"})"}, notFound, notFound},
      {"404 with an empty body", {404, ""}, notFound, notFound},
      {"404 with text", {404, "not here", "text/plain"}, notFound, notFound},
      // A 200 that is no path record is a bad answer, whatever answered it (another web server at
      // the media server's address, a media server that misbehaves); a kick's 200 needs no body.
      {"200 empty", {200, "", ""}, R"(got a 200 answer that is no path record: content type "", 0 bytes of body)", ""},
      {"200 JSON empty", {200, ""}, R"(got a 200 answer that is no path record: content type "application/json", 0 bytes of body)", ""},
      {"200 text", {200, "hello", "text/plain"}, R"(got a 200 answer that is no path record: content type "text/plain", 5 bytes of body)", ""},
      {"200 JSON null", {200, "null"}, R"(got a 200 answer that is no path record: content type "application/json", 4 bytes of body)", ""},
      {"200 JSON array", {200, "[]"}, "failed read and parse get path http response; error: ", ""},
      {"200 JSON cut short", {200, R"({"name": [1,2,)"}, "failed read and parse get path http response; error: ", ""},
      {"200 JSON of a wrong type", {200, R"({"name":"x","bytesReceived":"12"})"}, "failed read and parse get path http response; error: ", ""},
      {"204", {204, "", ""}, "got bad http status code: 204 with body: ", "got bad http status code: 204 with body: "},
      {"500 text", {500, "boom", "text/plain"}, "got bad http status code: 500 with body: boom",
       "got bad http status code: 500 with body: boom", true},
      {"503 JSON", {503, R"({"error":"starting"})"}, R"(got bad http status code: 503 with body: {"error":"starting"})",
       R"(got bad http status code: 503 with body: {"error":"starting"})", true},
      {"400 JSON", {400, R"({"error":"bad"})"}, R"(got bad http status code: 400 with body: {"error":"bad"})",
       R"(got bad http status code: 400 with body: {"error":"bad"})"},
      {"a redirect is answered as it is", {302, "", ""}, "got bad http status code: 302 with body: ",
       "got bad http status code: 302 with body: "},
      {"200 JSON that does not decode", {200, R"({"bytesSent":"many"})"},
       "failed read and parse get path http response; error: ", ""},
      {"400 JSON that does not decode", {400, "[1]"}, "failed read and parse get path http response; error: ",
       "failed read and parse kick rtmp conn http response; error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media.Script(c.answer);
    auto got = cli->GetStreamInfo(Context(), "live/K");
    std::string text = got ? "" : got.error().Message();
    // Cuts the message to the length of the expected prefix; a shorter message stays whole and
    // fails the comparison.
    if (c.get.ends_with("error: ")) text = text.substr(0, c.get.size());
    EXPECT_EQ(text, c.get);
    if (c.get == notFound) EXPECT_TRUE(zc::Is(got.error(), model::ErrEntityNotFound()));
    // The check of got comes first because a successful result has no error to look at.
    EXPECT_EQ(!got && zc::Is(got.error(), ErrUnavailable()), c.unavailable);
    // A scripted answer serves one request, so it is queued again for the kick.
    media.Script(c.answer);
    // Error and Result read in opposite ways: a true Error is a failure, a true Result a success.
    Error kicked = cli->DeleteRtmpStream(Context(), "c1");
    std::string ktext = kicked ? kicked.Message() : "";
    if (c.kick.ends_with("error: ")) ktext = ktext.substr(0, c.kick.size());
    EXPECT_EQ(ktext, c.kick);
    if (c.kick == notFound) EXPECT_TRUE(zc::Is(kicked, model::ErrEntityNotFound()));
    EXPECT_EQ(zc::Is(kicked, ErrUnavailable()), c.unavailable);
    // Every failure is one of three: the media server does not know the path or connection, it is
    // away or failed on its side, or its answer cannot be used.
    for (const Error& err : {got ? Error() : got.error(), kicked}) {
      if (!err) continue;
      // Adds up three yes-or-no answers, so both an unclassified error (0) and a doubly classified
      // one (2) fail. A 404 gives 1+0+0, a 503 gives 0+1+0 and a 302 gives 0+0+1.
      EXPECT_EQ(zc::Is(err, model::ErrEntityNotFound()) + zc::Is(err, ErrUnavailable()) + zc::Is(err, ErrBadMediaServerAnswer()), 1)
          << err.Message();
    }
  }
  // A path answer without members reads as an empty state.
  media.Script({200, R"({"readyTime":null})"});
  // An object whose only member is null still counts as a path record, unlike the bare JSON null
  // in the table above.
  auto bare = cli->GetStreamInfo(Context(), "live/K");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->Key, "");
  EXPECT_FALSE(bare->Source);
  EXPECT_FALSE(bare->IsRTMPType());
}

// A publisher of another kind than RTMP is thrown off through its kind's own kick; a kind without
// one is refused before anything is sent.
TEST(MediaServerClient, KicksAPublisherThroughTheKickOfItsKind) {
  zc::testing::MediaServerStandIn media;
  auto cli = NewMediaServerHttpClient(media.Addr());
  struct Case {
    std::string kind, route;
  };
  // The route is the kind in lower case with an "s" added, so rtspSession and rtspsSession differ
  // by a single letter.
  for (const Case& c : std::vector<Case>{{"rtspSession", "rtspsessions"},
                                         {"rtspsSession", "rtspssessions"},
                                         {"srtConn", "srtconns"},
                                         {"webRTCSession", "webrtcsessions"}}) {
    SCOPED_TRACE(c.kind);
    EXPECT_TRUE(HasOwnKick(c.kind));
    media.Publish("live/" + c.kind, {.source_type = c.kind, .source_id = "id/" + c.kind});
    Error kicked = cli->KickPublisher(Context(), {.ID = "id/" + c.kind, .Type = c.kind});
    EXPECT_FALSE(kicked) << kicked.Message();
    EXPECT_FALSE(media.Publishes("live/" + c.kind));
    EXPECT_EQ(media.Asked().back(), "POST /v3/" + c.route + "/kick/id%2F" + c.kind);
    // Gone already: not found, as the RTMP kick says it.
    EXPECT_TRUE(zc::Is(cli->KickPublisher(Context(), {.ID = "id/" + c.kind, .Type = c.kind}), model::ErrEntityNotFound()));
    media.Script({500, "down", "text/plain"});
    Error failed = cli->KickPublisher(Context(), {.ID = "x", .Type = c.kind});
    EXPECT_TRUE(zc::Is(failed, ErrUnavailable())) << failed.Message();
    // The array is no error object, so decoding the refusal fails, and that counts as a bad
    // answer, not as an outage.
    media.Script({400, "[1]"});
    Error misread = cli->KickPublisher(Context(), {.ID = "x", .Type = c.kind});
    EXPECT_TRUE(misread.Message().starts_with("failed read and parse kick ")) << misread.Message();
    EXPECT_TRUE(zc::Is(misread, ErrBadMediaServerAnswer())) << misread.Message();
  }
  // Taken before the refused kick, so that an unchanged count at the end proves that no request
  // went out.
  const size_t before = media.Asked().size();
  // The RTMP kinds are here because their connections are kicked through DeleteRtmpStream. Letter
  // case counts, so "RTSPSession" is not recognised.
  for (const std::string kind : {"rtmpConn", "rtmpsConn", "rtspSource", "hlsSource", "RTSPSession", ""}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(HasOwnKick(kind));
  }
  Error none = cli->KickPublisher(Context(), {.ID = "x", .Type = "rtspSource"});
  EXPECT_EQ(none.Message(), "the media server has no kick for stream source: rtspSource");
  EXPECT_EQ(media.Asked().size(), before);
}

TEST(MediaServerClient, BoundsTheTimeAndTheAnswerAndKeepsThePathOutOfItsErrors) {
  zc::testing::MediaServerStandIn media;
  auto cli = NewMediaServerHttpClient(media.Addr(), {.timeout = std::chrono::milliseconds(1000), .max_answer_bytes = 4096});
  const std::string secret = "live/0F1E2D3C-AAAA-4BBB-8CCC-DDDDEEEEFFFF";

  // The body comes to 5011 bytes, 5000 of filler and 11 of JSON around it, which is over the limit
  // of 4096.
  media.Script({200, R"({"name":")" + std::string(5000, 'x') + R"("})"});
  auto big = cli->GetStreamInfo(Context(), secret);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("failed exec get path http request; error: ")) << big.error().Message();
  EXPECT_NE(big.error().Message().find("larger than 4096 bytes"), std::string::npos) << big.error().Message();
  // An oversized answer shows that the server is up, so it must not be taken for an outage.
  EXPECT_FALSE(zc::Is(big.error(), ErrUnavailable()));
  EXPECT_TRUE(zc::Is(big.error(), ErrBadMediaServerAnswer()));
  // A refusal with a body beyond the limit: the client keeps a bounded share of it.
  for (int status : {400, 302}) {
    // The body is 1048576 bytes long. The message must start with some of it, yet stay under 71680
    // bytes, so the body cannot be carried over whole.
    media.Script({status, std::string(1 << 20, 'r'), "text/plain"});
    auto refused = cli->GetStreamInfo(Context(), secret);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with(fmt::format("got bad http status code: {} with body: rrr", status)));
    EXPECT_LT(refused.error().Message().size(), 70u * 1024);
    EXPECT_TRUE(zc::Is(refused.error(), ErrBadMediaServerAnswer()));
    EXPECT_FALSE(zc::Is(refused.error(), ErrUnavailable()));
  }

  // Longer than the client's one second, so the client gives up first. The delay applies to the
  // read and to the kick below, until it is set back to zero.
  media.Delay(std::chrono::milliseconds(2500));
  auto slow = cli->GetStreamInfo(Context(), secret);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Message().starts_with("failed exec get path http request; error: ")) << slow.error().Message();
  // The same error answers to two kinds: the deadline tells what happened, unavailable tells
  // callers how to treat it.
  EXPECT_TRUE(zc::Is(slow.error(), ErrDeadlineExceeded())) << slow.error().Message();
  EXPECT_TRUE(zc::Is(slow.error(), ErrUnavailable()));
  // The requested path contains the streaming key, which must not leak into messages that may be
  // logged.
  EXPECT_EQ(slow.error().Message().find("0F1E2D3C"), std::string::npos) << slow.error().Message();
  Error kick = cli->DeleteRtmpStream(Context(), "c1");
  ASSERT_TRUE(kick);
  EXPECT_TRUE(kick.Message().starts_with("failed exec kick rtmp conn http request; error: ")) << kick.Message();
  EXPECT_TRUE(zc::Is(kick, ErrUnavailable()));
  media.Delay(std::chrono::milliseconds(0));

  // Nothing listens at the address.
  auto away = NewMediaServerHttpClient("127.0.0.1:1");
  auto unreached = away->GetStreamInfo(Context(), secret);
  ASSERT_FALSE(unreached);
  EXPECT_TRUE(zc::Is(unreached.error(), ErrUnavailable())) << unreached.error().Message();
  EXPECT_TRUE(zc::Is(away->DeleteRtmpStream(Context(), "c1"), ErrUnavailable()));

  // The caller's end stops the call.
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call starts, so the outcome does not depend on timing. The error must be
  // the cancellation itself, not a deadline.
  cancel();
  auto cancelled = cli->GetStreamInfo(ctx, secret);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(zc::Is(cancelled.error(), ErrCanceled())) << cancelled.error().Message();
}

}  // namespace
}  // namespace zc::service::streaming
