// The client of the cloud's API against a loopback peer that answers as local-zarnexcloud's
// routes are documented to (the routes it serves are also reached for real in the process road
// test): what each question sends, how the answers are read, what is kept and for how long, and
// that a user's token never reaches an error text.
#include <gtest/gtest.h>

#include <map>

#include "data/client/zarnexnet.h"
#include "recording_peer.h"

namespace zc::data::client {
namespace {

// The cloud's routes as they are documented to answer.
testing::RecordingPeer Cloud() {
  // The second argument sets the order of the header fields in a recorded line: method and target,
  // then Authorization, then X-Service-Token, then the body, split by "|". Swapping the two names
  // would break the expected lines of the tests below.
  return testing::RecordingPeer(
      {
          {"POST", "/cloud/zc/v1/domains/conn-info",
           R"({"result":"Ok","resultObject":[{"id":3,"webServerURL":"//t/3_0/","internalWebServerURL":"//i/3_0//"}]})"},
          {"GET", "/cloud/api/v3/zc-backend/domains",
           R"({"countInPage":2,"domains":[{"domain":{"domainId":7,"name":"Yard","status":"online"}},)"
           R"({"domain":{"DomainID":8,"Name":"Gate"}},{"noDomain":1}],"totalCount":2})"},
          {"GET", "/cloud/zc/v1/zarnexdata/domains", R"({"domains":[{"ID":5,"Name":"Five"}],"groups":null})"},
          {"POST", "/cloud/zc/v1/zarnexdata/domains",
           R"([{"userId":11,"domains":{"domains":[{"ID":5,"Name":"Five"}],"groups":null}},)"
           R"({"userId":12,"domains":{"domains":[],"groups":null}}])"},
          {"GET", "/cloud/api/v1/faceLists", R"({"result":"Ok","resultObject":[{"vms_id":"f1","name":"Staff","owner_id":2}]})"},
          {"GET", "/cloud/zc/v1/faceLists", R"({"result":"Ok","resultObject":null})"},
          {"POST", "/cloud/zc/v1/faces/previews",
           R"({"facePreviews":[null,{"vmsID":"p1","previewLink":"https://cdn:8443/f/p1.jpg?s=1","name":"Ann",)"
           R"("surname":"Lee","age":41,"comment":"vip"},{"vmsID":"p2","previewLink":"::bad"},)"
           R"({"vmsID":"p3","previewLink":"h:ttp:8s://cdn:8443/f/p3.jpg?s=1"},)"
           R"({"vmsID":"p4","previewLink":"data:image/png;base64,iVBO"}]})"},
          {"GET", "/cloud/api/v3/zc-backend/lpr/list",
           R"([{"canEdit":true,"isShared":true,"list":{"vmsId":"l1","name":"Cars"}},{"canEdit":false}])"},
          {"GET", "/cloud/zc/v1/lprLists", R"([{"vmsId":"l2","name":"Vans"}])"},
          {"POST", "/cloud/zc/v1/lpr/info", R"({"numberInfo":[{"vmsID":"n1","comment":null},{"vmsID":"n2","comment":"late"}]})"},
          {"GET", "/cloud/zc/v1/users/domains/permissions", "null"},
          {"GET", "/cloud/zc/v1/zarnexdata/users",
           R"([{"id":11,"email":"a@x","isOnline":true,"lastActivityTime":"2024-05-01T10:00:00Z",)"
           R"("userGroupNames":["g"],"userSessionIPs":["10.0.0.1"]},null,)"
           R"({"id":12,"lastActivityTime":"0001-01-01T00:00:00Z"}])"},
      },
      {"Authorization", "X-Service-Token"},
      R"({"result":"Error","resultObject":null,"messageKey":"internal.server.error","statusCode":500})");
}

// The base ends in a slash and the recorded targets read "/cloud/zc/...", so joining base and
// route must give one slash, not two. The peer has to stay alive while the client is used, as the
// client gets nothing of it but the URL.
std::shared_ptr<ZarnexNetRestClient> Client(const testing::RecordingPeer& peer) {
  ZarnexNetRestClient::Options o;
  o.service_token = "svc";
  auto c = ZarnexNetRestClient::New(peer.URL() + "/cloud/", o);
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

TEST(ZarnexNetClient, EachQuestionAndHowItsAnswerIsRead) {
  auto peer = Cloud();
  auto c = Client(peer);
  auto conn = c->GetDomainConnInfo({3, 7});
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_EQ(conn->size(), 1u);
  EXPECT_EQ((*conn)[0].WebServerURL, "//t/3_0") << "one trailing slash goes";
  // The answer held "//i/3_0//". With a single slash cut it reads "//i/3_0/", so stripping all
  // trailing slashes would fail here.
  EXPECT_EQ((*conn)[0].InternalWebServerURL, "//i/3_0/");

  // A page size of 0 goes out as page[limit]=1000, as the list of sent requests shows. Of the
  // three items in the answer the one without a "domain" member is dropped, which leaves two.
  auto domains = c->GetDomains("tok-1", 0);
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].ID, 7);
  EXPECT_EQ((*domains)[0].Status, "online");
  EXPECT_EQ((*domains)[1].Name, "Gate") << "keys are matched without regard to letter case";

  auto own = c->GetDomainsByUserID(11);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ((*own)[0].Name, "Five");
  // The one-user form reads its domains from a plain object, while this one gets a list with a
  // "domains" object inside each user's entry. User 12 has no domains and still keeps an entry, so
  // the result matches the users asked for.
  auto several = c->GetDomainsByUserIds({11, 12});
  ASSERT_TRUE(several);
  ASSERT_EQ(several->size(), 2u);
  EXPECT_EQ((*several)[0].Domains.size(), 1u);
  EXPECT_TRUE((*several)[1].Domains.empty());

  auto faces = c->GetFacesLists("tok-1");
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 1u);
  EXPECT_EQ((*faces)[0].ID + "=" + (*faces)[0].Name, "f1=Staff");
  auto none = c->GetFacesListsByUserID(11);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no lists: an empty list";

  auto previews = c->GetFacesPreviews({"p1", "p2"});
  ASSERT_TRUE(previews);
  ASSERT_EQ(previews->size(), 4u) << "null entries are skipped";
  EXPECT_EQ((*previews)[0].PreviewLink, "//cdn:8443/f/p1.jpg?s=1");
  ASSERT_TRUE((*previews)[0].Meta);
  EXPECT_EQ((*previews)[0].Meta->ThumbnailURL, "//cdn:8443/f/p1.jpg?s=1");
  EXPECT_EQ((*previews)[0].Meta->Age, 41);
  EXPECT_EQ((*previews)[0].Meta->Surname, "Lee");
  EXPECT_EQ((*previews)[1].PreviewLink, "") << "a link that does not parse";
  // A scheme without a host has nothing to make relative to: the link stays as it came.
  EXPECT_EQ((*previews)[2].PreviewLink, "h:ttp:8s://cdn:8443/f/p3.jpg?s=1");
  EXPECT_EQ((*previews)[3].PreviewLink, "data:image/png;base64,iVBO");

  // Without a limit and an offset the request carries 1000 and 0. Items here wrap the list in a
  // "list" member, unlike the by-user route below, whose items are the lists themselves.
  auto plates = c->GetLPRLists("tok-1", std::nullopt, std::nullopt);
  ASSERT_TRUE(plates);
  ASSERT_EQ(plates->size(), 1u) << "an item without its list is skipped";
  EXPECT_EQ((*plates)[0].ID, "l1");
  auto by_user = c->GetLPRListsByUserID(5, std::nullopt, std::nullopt);
  ASSERT_TRUE(by_user);
  EXPECT_EQ((*by_user)[0].Name, "Vans");
  auto numbers = c->GetLprNumberInfo({"n1", "n2"});
  ASSERT_TRUE(numbers);
  ASSERT_EQ(numbers->size(), 2u);
  // A null comment is read as empty text and the entry stays, so both numbers asked for are found
  // in the result.
  EXPECT_EQ((*numbers)[0].Comment, "");
  EXPECT_EQ((*numbers)[1].Comment, "late");

  auto perms = c->GetDomainIDsFromPermissions(11);
  // Two levels are checked: the call succeeded, and the optional inside it is empty. A body of
  // "null" must not turn into an error or into an empty list.
  ASSERT_TRUE(perms);
  EXPECT_FALSE(*perms) << "no list: none, and no error";

  // Only the fields set here reach the query, with their keys in alphabetical order: onlineOnly,
  // pageLimit, searchByEmail. The address "a b@x" is sent as "a+b%40x".
  query::GetUsersInfoFilters f;
  f.PageLimit = 20;
  f.SearchByEmail = "a b@x";
  f.OnlineOnly = true;
  auto users = c->GetUsersInfo(f);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 3u);
  ASSERT_TRUE((*users)[0]);
  EXPECT_EQ((*users)[0]->Email, "a@x");
  EXPECT_TRUE((*users)[0]->IsOnline);
  ASSERT_TRUE((*users)[0]->LastActivityTime);
  // 2024-05-01T10:00:00Z in Unix seconds: 1714521600 for midnight plus 36000 for ten hours.
  EXPECT_EQ((*users)[0]->LastActivityTime->Unix(), 1714557600);
  EXPECT_EQ((*users)[0]->UserSessionIPs, std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE((*users)[1]) << "a null entry stays at its place";
  EXPECT_FALSE((*users)[2]->LastActivityTime) << "the zero time is no time";

  // What went out: the token only as a bearer of the user's questions, the service token only to
  // the service-to-service routes, query pairs in their order.
  const std::vector<std::string> sent = {
      R"(POST /cloud/zc/v1/domains/conn-info||svc|{"domainIds":[3,7]})",
      "GET /cloud/api/v3/zc-backend/domains?excludeDomainInfo=managedFields&excludeDomainInfo=securitySyncedStatus&"
      "excludeDomainInfo=userDomainPermissions&page%5Blimit%5D=1000|Bearer tok-1||",
      "GET /cloud/zc/v1/zarnexdata/domains?userId=11||svc|",
      R"(POST /cloud/zc/v1/zarnexdata/domains||svc|{"userIds":[11,12]})",
      "GET /cloud/api/v1/faceLists|Bearer tok-1||",
      "GET /cloud/zc/v1/faceLists?userId=11||svc|",
      R"(POST /cloud/zc/v1/faces/previews||svc|{"vmsIDs":["p1","p2"]})",
      "GET /cloud/api/v3/zc-backend/lpr/list?page%5Blimit%5D=1000&page%5Boffset%5D=0|Bearer tok-1||",
      "GET /cloud/zc/v1/lprLists?page%5Blimit%5D=1000&page%5Boffset%5D=0&userId=5||svc|",
      R"(POST /cloud/zc/v1/lpr/info||svc|{"vmsIDs":["n1","n2"]})",
      "GET /cloud/zc/v1/users/domains/permissions?userId=11||svc|",
      "GET /cloud/zc/v1/zarnexdata/users?onlineOnly=true&pageLimit=20&searchByEmail=a+b%40x||svc|",
  };
  // The whole log is compared at once, so a missing, repeated or reordered request fails as well
  // as a wrong header or body.
  EXPECT_EQ(peer.Seen(), sent);
}

TEST(ZarnexNetClient, AnswersAndFailuresAreKeptPerQuestion) {
  auto peer = Cloud();
  auto c = Client(peer);
  ASSERT_TRUE(c->GetDomains("tok-1", 20));
  ASSERT_TRUE(c->GetDomains("tok-1", 20));
  ASSERT_TRUE(c->GetDomains("tok-2", 20));
  // Three calls, two requests: the second "tok-1" call is answered from the memo, and "tok-2" has
  // to ask for itself because what a user may see depends on the token.
  EXPECT_EQ(peer.Seen().size(), 2u) << "one request per token and page size";
  // Previews and user lists are asked every time.
  ASSERT_TRUE(c->GetFacesPreviews({"p1"}));
  ASSERT_TRUE(c->GetFacesPreviews({"p1"}));
  EXPECT_EQ(peer.Seen().size(), 4u);

  // A failure is kept like an answer; its text names the route and the status, never the token.
  peer.Fail(500);
  // The token is an argument of the question and so tells kept answers apart. The checks below
  // make sure that it does not get from there into the error text, either when the failure is
  // fresh or when it is read back.
  auto failed = c->GetFacesLists("secret-token-value");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("get face lists: "), std::string::npos) << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("[GET /api/v1/faceLists][500] getFacesLists"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(failed.error().Message().find("secret-token-value"), std::string::npos) << failed.error().Message();
  // Counted after the failed request and before the peer is well again. If the next call fails and
  // the count has not moved, its error can only have come from the memo.
  const size_t asked = peer.Seen().size();
  peer.Fail(200);
  auto again = c->GetFacesLists("secret-token-value");
  ASSERT_FALSE(again) << "the failure is kept for the memo's lifetime";
  EXPECT_EQ(peer.Seen().size(), asked);
  EXPECT_EQ(again.error().Message().find("secret-token-value"), std::string::npos) << again.error().Message();
  // The peer answers this one, which shows that it has recovered and that the failure just before
  // was not a second refusal.
  auto users = c->GetUsersInfo(std::nullopt);
  ASSERT_TRUE(users) << "uncached questions are asked again";
  // The first 36 characters run up to the "s" of "svc". They show that no filters means no "?" and
  // no query at all, and that the user's authorization field is empty.
  EXPECT_EQ(peer.Seen().back().substr(0, 36), "GET /cloud/zc/v1/zarnexdata/users||s");

  // A scheme that is not HTTP is refused when the client is made. An empty address is accepted
  // there, and the failure comes with the first question instead.
  EXPECT_FALSE(ZarnexNetRestClient::New("ftp://cloud", {}));
  auto unset = ZarnexNetRestClient::New("", {});
  ASSERT_TRUE(unset);
  EXPECT_FALSE((*unset)->GetDomainIDsFromPermissions(1));
  // Ids are joined by single spaces inside brackets, and no ids still give the brackets.
  EXPECT_EQ(IDsText({3, 7}), "[3 7]");
  EXPECT_EQ(IDsText({}), "[]");
}

}  // namespace
}  // namespace zc::data::client
