// The same logins, renewals and session limits through the newer layer's application service and
// the older layer's services: where the rules agree the answers agree, and the table shows the
// places where each layer keeps its own rule.
#include "cloud/services/error_key.h"
#include "older_fixture.h"

namespace zc::appservices::user::testing {
namespace {

class BothLayersTest : public OlderTest {};

enum class Layer { kNewer, kOlder };
const char* NameOf(Layer l) { return l == Layer::kNewer ? "newer" : "older"; }

// What one layer answered: the refusal's key (empty for success) and the mails it sent.
struct Answer {
  std::string key;
  bool closingMail = false;
  bool reactivationMail = false;
};

Answer Mailed(OlderTest::Layers& l, const Error& err) {
  Answer a{.key = err ? services::testing::Key(err) : ""};
  const std::string all = l.newer.published->All();
  a.closingMail = all.find("tpl-sessions-closing") != std::string::npos;
  a.reactivationMail = all.find("tpl-reactivation") != std::string::npos;
  return a;
}

TEST_F(BothLayersTest, LoginsRenewalsAndSessionLimits) {
  auto login = [&](Layer layer, OlderTest::Layers& l, const model::User& u, const std::string& clientID,
                   const std::string& clientType) -> Error {
    auto ctx = Ctx();
    if (layer == Layer::kNewer) {
      auto r = l.newer.app->Authenticate(
          *ctx, {.Email = u.Email, .Password = kPass, .ClientID = clientID, .ClientType = clientType, .IP = "10.0.0.1"});
      return r ? Error() : r.error();
    }
    return l.users->Authenticate(*ctx, u.Email, kPass, clientID, std::nullopt, "10.0.0.1").Err;
  };
  auto renew = [&](Layer layer, OlderTest::Layers& l, const std::string& refresh) -> Error {
    auto ctx = Ctx();
    if (layer == Layer::kNewer) {
      auto r = l.newer.app->RenewTokenByRefreshToken(*ctx, refresh, "10.0.0.1");
      return r ? Error() : r.error();
    }
    // The older APIs find the user behind the token, then renew the pair for him.
    auto user = l.auth->GetUserByRefreshToken(*ctx, refresh);
    if (!user) return user.error();
    auto r = l.auth->Tokens().RenewTokensByRefreshToken(*ctx, refresh, *user, "10.0.0.1");
    return r ? Error() : r.error();
  };
  auto pair = [&](OlderTest::Layers& l, const model::User& u, const std::string& clientID) {
    auto ctx = Ctx();
    auto t = l.newer.auth->GenerateTokens(*ctx, u, clientID, "web", "10.0.0.1");
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  };

  struct Row {
    std::string name;
    // Prepares the user's state and acts: the answer of the layer.
    std::function<Error(Layer, OlderTest::Layers&, model::User&)> act;
    Answer newer, older;
  } rows[] = {
      {"login with the right password",
       [&](Layer y, auto& l, auto& u) { return login(y, l, u, "web-a", "web"); }, {}, {}},
      {"login with a wrong password",
       [&](Layer y, auto& l, auto& u) {
         auto ctx = Ctx();
         if (y == Layer::kNewer) {
           auto r = l.newer.app->Authenticate(*ctx, {.Email = u.Email, .Password = "Wrong 1!", .ClientID = "w"});
           return r ? Error() : r.error();
         }
         return l.users->Authenticate(*ctx, u.Email, "Wrong 1!", "w", std::nullopt, "10.0.0.1").Err;
       },
       {.key = "error.wrong.password"}, {.key = "error.wrong.password"}},
      // The older login mails the link that lifts the block; the newer refuses at once.
      {"login of a blocked account",
       [&](Layer y, auto& l, auto& u) {
         Block(u.ID);
         return login(y, l, u, "web-a", "web");
       },
       {.key = "error.user.blocked"}, {.key = "error.user.blocked", .reactivationMail = true}},
      // The newer layer counts the sessions of the login's own client type; the older one counts
      // web sessions whatever client logs in.
      {"mobile login while the user's web limit is reached",
       [&](Layer y, auto& l, auto& u) {
         Exec("UPDATE users SET session_count_web = 1 WHERE id = " + std::to_string(u.ID));
         pair(l, u, "web-held");
         return login(y, l, u, "mobile.vms.client.9", "mobile");
       },
       {}, {.key = "error.number.of.connection.user.sessions.exceeded", .closingMail = true}},
      {"web login at the user's web limit",
       [&](Layer y, auto& l, auto& u) {
         Exec("UPDATE users SET session_count_web = 1 WHERE id = " + std::to_string(u.ID));
         pair(l, u, "web-held");
         return login(y, l, u, "web-b", "web");
       },
       {.key = "error.number.of.connection.user.sessions.exceeded", .closingMail = true},
       {.key = "error.number.of.connection.user.sessions.exceeded", .closingMail = true}},
      // The newer layer mails the closing link for a group's limit too; the older one only for
      // the user's own.
      {"web login at a group's web limit",
       [&](Layer y, auto& l, auto& u) {
         Exec("INSERT INTO users_user_groups (user_id, user_group_id) VALUES (" + std::to_string(u.ID) + ", 950)");
         pair(l, u, "web-held");
         return login(y, l, u, "web-b", "web");
       },
       {.key = "error.number.of.user.sessions.in.group.exceeded", .closingMail = true},
       {.key = "error.number.of.user.sessions.in.group.exceeded"}},
      {"renewal with a fresh refresh token",
       [&](Layer y, auto& l, auto& u) { return renew(y, l, pair(l, u, "web-r").RefreshToken); }, {}, {}},
      {"renewal with a refresh token used once",
       [&](Layer y, auto& l, auto& u) {
         auto t = pair(l, u, "web-r");
         EXPECT_FALSE(renew(y, l, t.RefreshToken));
         return renew(y, l, t.RefreshToken);
       },
       {.key = "error.not.authenticated"}, {.key = "error.not.authenticated"}},
      {"renewal with the refresh token of a replaced session",
       [&](Layer y, auto& l, auto& u) {
         auto first = pair(l, u, "web-r");
         pair(l, u, "web-r");
         return renew(y, l, first.RefreshToken);
       },
       {.key = "error.not.authenticated"}, {.key = "error.not.authenticated"}},
      {"renewal after logout",
       [&](Layer y, auto& l, auto& u) {
         auto t = pair(l, u, "web-r");
         auto ctx = Ctx();
         EXPECT_FALSE(l.newer.auth->FinishSession(*ctx, "web-r", u.ID));
         return renew(y, l, t.RefreshToken);
       },
       {.key = "error.session.is.inactive"}, {.key = "error.session.is.inactive"}},
      {"renewal for a blocked account",
       [&](Layer y, auto& l, auto& u) {
         auto t = pair(l, u, "web-r");
         Block(u.ID);
         return renew(y, l, t.RefreshToken);
       },
       {.key = "error.user.blocked"}, {.key = "error.user.blocked"}},
  };
  for (const auto& r : rows) {
    for (Layer layer : {Layer::kNewer, Layer::kOlder}) {
      SCOPED_TRACE(r.name + " (" + NameOf(layer) + ")");
      auto l = NewLayers();
      auto u = MakeUser("u", kPass);
      Error err = r.act(layer, l, u);
      Answer got = Mailed(l, err);
      const Answer& want = layer == Layer::kNewer ? r.newer : r.older;
      EXPECT_EQ(got.key, want.key) << (err ? err.Message() : "");
      EXPECT_EQ(got.closingMail, want.closingMail);
      EXPECT_EQ(got.reactivationMail, want.reactivationMail);
    }
  }
}

}  // namespace
}  // namespace zc::appservices::user::testing
