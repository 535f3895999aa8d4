// A login with a second factor through the started back end over HTTP, walked as a user walks it
// and then as someone who holds the password, or has caught a code, tries it: a mailed code sent
// by many requests at once, again afterwards, and wrong codes under every spelling of the login
// name; a TOTP set up over the API, its codes of the neighbouring steps, one code twice at once,
// a reserved code twice, and the logs read for the secret and the codes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/services/otp/totp.h"
#include "started_backend.h"
#include "support/system.h"

namespace zc::cloud::main {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kSalt = "pepperpepperpepperpepperpepper12";
constexpr const char* kPass = "Road pass 1!";

// An id of this run's own: the codes, counters and parked logins live in the shared Redis, keyed
// by user id and e-mail, where a run an hour ago or another test may have left its own.
int64_t OwnUserID() {
  std::mt19937_64 rng(std::random_device{}());
  return 10'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
}

// A user whose password is kPass (the earlier salted form), with the second factor by mail on
// or left unset.
std::string UserRow(int64_t id, const std::string& email, bool mailedCode) {
  return fmt::format(
      "INSERT INTO users (id, name, surname, password, salt, email, zn_password, locale, create_time, two_factor_auth) "
      "VALUES ({}, 'Road', 'User', encode(sha512(convert_to('{}' || '{}', 'UTF8')), 'hex'), '{}', '{}', '', 'en', now(), {});",
      id, kSalt, kPass, kSalt, email, mailedCode ? "true" : "NULL");
}

bj::value Json(const http::testing::Response& r) {
  boost::system::error_code ec;
  auto v = bj::parse(r.body, ec);
  return ec ? bj::value() : v;
}
std::string Str(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? std::string(m->as_string()) : "";
}
bool Flag(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_bool() && m->as_bool();
}
// A value of the error answer's "values" member.
std::string Value(const http::testing::Response& r, std::string_view key) {
  const bj::value v = Json(r);
  const auto* o = v.if_object();
  const auto* values = o ? o->if_contains("values") : nullptr;
  return values ? Str(*values, key) : "";
}

std::string LoginBody(const std::string& email) {
  return bj::serialize(bj::object{{"email", email}, {"password", kPass}, {"clientID", "web-client"}});
}

// The code of the last one-time-code mail to address among the messages read.
std::string MailedCode(const std::vector<std::string>& mails, const std::string& address) {
  static const std::regex code(R"(otp\\":\\"([0-9]{6})\\")");
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    if (it->find(address) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(*it, m, code)) return m[1];
  }
  return "";
}

// Each spelling of the address that a user may type: as stored, capitalised, in capitals.
std::vector<std::string> Spellings(const std::string& email) {
  std::string title = email, upper = email;
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return {email, title, upper};
}

// n requests sent at once; their answers.
std::vector<http::testing::Response> AtOnce(int n, const std::function<http::testing::Response()>& send) {
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<http::testing::Response>> sent;
  for (int i = 0; i < n; ++i) {
    sent.push_back(std::async(std::launch::async, [start, &send] {
      start.wait();
      return send();
    }));
  }
  go.set_value();
  std::vector<http::testing::Response> out;
  for (auto& f : sent) out.push_back(f.get());
  return out;
}

std::string AllLogs(const fs::path& dir) {
  std::string all;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A code sent by mail logs in once and its owner only: another user's code is a wrong code of
// his; of three requests (from three clients) that bring it at once, as many as the tries
// allowed, one gets tokens and the others are told no code waits, as a request after them is.
// The tokens renew once. Wrong codes are counted per account whatever spelling of its address
// they come with: the third ends the tries, and then the right code is refused too.
TEST(SecondFactorRoad, AMailedCodeLogsInOnceAndWrongCodesAreBoundedPerAccount) {
  const int64_t ann = OwnUserID(), bea = ann + 1;
  const std::string annEmail = fmt::format("ann-{}@example.com", ann), beaEmail = fmt::format("bea-{}@example.com", bea);
  SubjectReader mails(fmt::format("second-factor-road-{}", ::getpid()), "reroz.notification.email");
  RunningBackend b(UserRow(ann, annEmail, true) + UserRow(bea, beaEmail, true), [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "perUser";
  });
  auto sessions = [&](int64_t id) {
    return b.Int(fmt::format("SELECT count(*) FROM user_session WHERE user_id = {} AND expires_at > now()", id));
  };
  auto login = [&](const std::string& email) {
    auto r = b.Do("POST", "/users/login", "", LoginBody(email));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Json(r);
    EXPECT_TRUE(Flag(v, "needOTPCheck")) << r.body;
    EXPECT_TRUE(Flag(v, "enabledOTP")) << r.body;
    EXPECT_EQ(Str(v, "accessToken"), "") << r.body;
    EXPECT_EQ(Str(v, "refreshToken"), "") << r.body;
  };
  auto verify = [&](const std::string& typed, const std::string& code, const std::string& client = "web-client") {
    return b.Do("POST", "/users/otp/verify", "",
                bj::serialize(bj::object{{"clientID", client}, {"email", typed}, {"otp", code}}));
  };
  auto mailed = [&](const std::string& email) {
    std::string code;
    EXPECT_TRUE(mails.WaitFor([&](const std::vector<std::string>&) { return !(code = MailedCode(mails.Seen(), email)).empty(); }))
        << "no code mailed to " << email;
    return code;
  };

  login(beaEmail);
  const std::string fresh = mailed(beaEmail);
  ASSERT_EQ(fresh.size(), 6u);
  login(annEmail);
  const std::string code = mailed(annEmail);
  ASSERT_EQ(code.size(), 6u);
  ASSERT_NE(code, fresh);
  EXPECT_EQ(sessions(ann), 0) << "no session before the second factor";
  // Ann's code is no code of Bea's: a wrong one, counted against Bea, and Ann's stays live.
  auto crossed = verify(beaEmail, code);
  EXPECT_EQ(crossed.status, 403) << crossed.body;
  EXPECT_EQ(Key(crossed), "error.otp.wrong") << crossed.body;
  EXPECT_EQ(Value(crossed, "otpLoginAttemptsLeft"), "2") << crossed.body;

  // Three clients with the caught code at once: one session.
  std::atomic<int> client{0};
  auto answers = AtOnce(3, [&] { return verify(annEmail, code, "web-" + std::to_string(client++)); });
  std::string refresh;
  int passed = 0;
  for (const auto& r : answers) {
    if (r.status == 200) {
      ++passed;
      refresh = Str(Json(r), "refreshToken");
      continue;
    }
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Key(r), "error.otp.not.exist.for.user") << r.body;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(sessions(ann), 1);
  auto replay = verify(annEmail, code, "web-3");
  EXPECT_EQ(replay.status, 403) << replay.body;
  EXPECT_EQ(Key(replay), "error.otp.not.exist.for.user");
  EXPECT_EQ(sessions(ann), 1);

  // The refresh token renews once; the session stays one.
  ASSERT_FALSE(refresh.empty());
  auto renewed = b.Do("POST", "/auth/tokens", RunningBackend::Bearer(refresh));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_FALSE(Str(Json(renewed), "refreshToken").empty());
  auto again = b.Do("POST", "/auth/tokens", RunningBackend::Bearer(refresh));
  EXPECT_EQ(again.status, 401) << again.body;
  EXPECT_EQ(sessions(ann), 1);

  // Bea's further wrong codes under two other spellings of her address: the first is told one try
  // is left, the second ends them, and the right code is then refused under every spelling.
  const std::string wrong = fresh == "000000" ? "111111" : "000000";
  const auto spelled = Spellings(beaEmail);
  for (int i = 1; i < 3; ++i) {
    auto r = verify(spelled[static_cast<size_t>(i)], wrong);
    EXPECT_EQ(r.status, 403) << r.body;
    if (i < 2) {
      EXPECT_EQ(Key(r), "error.otp.wrong") << r.body;
      EXPECT_EQ(Value(r, "otpLoginAttemptsLeft"), "1") << r.body;
    } else {
      EXPECT_EQ(Key(r), "error.otp.too.many.failed.attempts") << r.body;
      EXPECT_GT(std::atoi(Value(r, "otpLoginRetryAfterSec").c_str()), 3000) << r.body;
    }
  }
  for (const auto& typed : spelled) {
    auto r = verify(typed, fresh);
    EXPECT_EQ(r.status, 403) << typed << ": " << r.body;
    EXPECT_EQ(Key(r), "error.otp.too.many.failed.attempts") << typed << ": " << r.body;
  }
  EXPECT_EQ(sessions(bea), 0);
}

// A TOTP set up over the API: shown once as a QR code, confirmed with a code, then asked for at
// every login. A code of the step before, the current one or the one after is taken, each step
// once (two requests with one code at once open one session); codes two steps away are not. A
// reserved code works once. The tries are bounded. Neither the secret nor a code reaches the log.
TEST(SecondFactorRoad, ATOTPTakesEachCodeOnceWithinItsWindowAndLeavesNoSecretInTheLog) {
  const int64_t id = OwnUserID();
  const std::string email = fmt::format("totp-{}@example.com", id);
  const fs::path logs = fs::temp_directory_path() / fmt::format("zc-second-factor-road-{}", ::getpid());
  fs::remove_all(logs);
  fs::create_directories(logs);
  RunningBackend b(UserRow(id, email, false), [&](config::Config& c) {
    c.Logs().LogLevel = "debug";
    c.Logs().LogDir = logs.string();
    c.Auth().TOTPIssuer = "Zarnex";
    c.App().BasePath = "https://cloud.example.test";
  });
  auto sessions = [&] {
    return b.Int(fmt::format("SELECT count(*) FROM user_session WHERE user_id = {} AND expires_at > now()", id));
  };
  auto first = b.Do("POST", "/users/login", "", LoginBody(email));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string access = Str(Json(first), "accessToken");
  ASSERT_FALSE(access.empty()) << first.body;
  const std::string bearer = RunningBackend::Bearer(access);

  auto qr = b.Do("POST", "/users/totp", bearer);
  ASSERT_EQ(qr.status, 200) << qr.body;
  EXPECT_TRUE(Str(Json(qr), "qrCode").starts_with("data:image/png;base64,")) << qr.body.substr(0, 200);
  auto secret = b.Store().Secrets().Open(b.Text(fmt::format("SELECT secret FROM user_totp WHERE user_id = {}", id)));
  ASSERT_TRUE(secret) << "the stored secret opens with the installation's key";
  auto key = services::otp::Base32Decode(*secret);
  ASSERT_TRUE(key);
  auto codeAt = [&](int step) {
    zc::testing::WaitForTotpWindowRoom();
    return services::otp::TOTPCodeAt(*key, std::time(nullptr) / 30 + step);
  };
  auto on = b.Do("POST", "/users/totp/verify", bearer, R"({"totp":")" + codeAt(-1) + R"("})");
  ASSERT_EQ(on.status, 200) << on.body;
  // Once on, the secret is not shown again.
  auto shownAgain = b.Do("POST", "/users/totp", bearer);
  EXPECT_EQ(shownAgain.status, 400) << shownAgain.body;
  EXPECT_EQ(Key(shownAgain), "error.totp.already.enabled");
  EXPECT_EQ(shownAgain.body.find("qrCode"), std::string::npos);
  auto reserved = b.Do("GET", "/users/totp/reserved-codes", bearer);
  ASSERT_EQ(reserved.status, 200) << reserved.body;
  std::vector<std::string> codes;
  const bj::value listed = Json(reserved);
  ASSERT_TRUE(listed.is_array()) << reserved.body;
  for (const auto& c : listed.as_array()) codes.emplace_back(c.as_string());
  ASSERT_EQ(codes.size(), 10u);

  auto login = [&] {
    auto r = b.Do("POST", "/users/login", "", LoginBody(email));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = Json(r);
    EXPECT_TRUE(Flag(v, "needOTPCheck")) << r.body;
    EXPECT_TRUE(Flag(v, "activatedTOTP")) << r.body;
    EXPECT_EQ(Str(v, "accessToken"), "") << r.body;
  };
  // Each step from a client of its own, so that each session it opens is a row of its own.
  std::atomic<int> client{0};
  auto step = [&](const std::string& code) {
    return b.Do("PATCH", "/users/totp", "",
                bj::serialize(bj::object{{"clientID", "totp-" + std::to_string(client++)}, {"email", email}, {"totp", code}}));
  };
  const int64_t before = sessions();

  // One code at once from two requests: one session.
  login();
  const std::string now = codeAt(0);
  auto pair = AtOnce(2, [&] { return step(now); });
  const int passed = static_cast<int>(std::count_if(pair.begin(), pair.end(), [](const auto& r) { return r.status == 200; }));
  EXPECT_EQ(passed, 1) << pair[0].body << " | " << pair[1].body;
  for (const auto& r : pair) EXPECT_LT(r.status, 500) << r.body;
  EXPECT_EQ(sessions(), before + 1);

  // The same code again: refused; the step after: taken. (The request that lost the race above may
  // have counted a try after the winner cleared the count: two tries are left here at least.)
  login();
  auto replayed = step(now);
  EXPECT_EQ(replayed.status, 400) << replayed.body;
  EXPECT_EQ(Key(replayed), "error.totp.invalid.code") << replayed.body;
  auto next = step(codeAt(1));
  EXPECT_EQ(next.status, 200) << next.body;

  // Two steps back and two ahead: refused. A reserved code: taken once.
  login();
  for (int away : {-2, 2}) {
    auto r = step(codeAt(away));
    EXPECT_EQ(r.status, 400) << away << ": " << r.body;
    EXPECT_EQ(Key(r), "error.totp.invalid.code") << away << ": " << r.body;
  }
  auto spent = step(codes[0]);
  EXPECT_EQ(spent.status, 200) << spent.body;
  EXPECT_EQ(sessions(), before + 3);

  // The spent reserved code and two wrong codes use up the tries: an unused reserved code is
  // then refused by the limit.
  login();
  for (const std::string& refused : {codes[0], std::string("000000"), std::string("00000-00000")}) {
    auto r = step(refused);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Key(r), "error.totp.invalid.code") << r.body;
  }
  auto limited = step(codes[1]);
  EXPECT_EQ(limited.status, 403) << limited.body;
  EXPECT_EQ(Key(limited), "error.login.attempts.limit.reached") << limited.body;
  EXPECT_EQ(sessions(), before + 3);

  // Neither the secret nor any code the user typed or was shown is in the log.
  ASSERT_TRUE(zc::testing::Eventually([&] { return AllLogs(logs).find(email) != std::string::npos; }))
      << "the logins left no line in the log";
  const std::string all = AllLogs(logs);
  EXPECT_EQ(all.find(*secret), std::string::npos) << "the TOTP secret is in the log";
  EXPECT_EQ(all.find(kPass), std::string::npos) << "the password is in the log";
  for (const auto& c : codes) EXPECT_EQ(all.find(c), std::string::npos) << "the reserved code " << c << " is in the log";
  fs::remove_all(logs);
}

// One who knows a user's address but not the password sends codes while no login of the user
// waits for one: each is told no code waits, none is counted, and the user's mailed code is then
// taken at the first try.
TEST(SecondFactorRoad, CodesSentWhileNoLoginWaitsUseUpNoTries) {
  const int64_t id = OwnUserID();
  const std::string email = fmt::format("ann-stranger-{}@example.com", id);
  SubjectReader mails(fmt::format("second-factor-stranger-{}", ::getpid()), "reroz.notification.email");
  RunningBackend b(UserRow(id, email, true), [](config::Config& c) {
    c.Queue().JetStreamURLs = {NatsURL()};
    c.Auth().Enable2FA = true;
    c.Auth().Coverage2FA = "perUser";
  });
  auto verify = [&](const std::string& headers, const std::string& code) {
    return b.Do("POST", "/users/otp/verify", headers,
                bj::serialize(bj::object{{"clientID", "web-client"}, {"email", email}, {"otp", code}}));
  };
  for (int i = 0; i < 5; ++i) {
    auto r = verify("X-Forwarded-For: 203.0.113.9\r\n", "000000");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Key(r), "error.otp.not.exist.for.user") << i << ": " << r.body;
  }
  ASSERT_EQ(b.Do("POST", "/users/login", "", LoginBody(email)).status, 200);
  std::string code;
  ASSERT_TRUE(mails.WaitFor([&](const std::vector<std::string>&) { return !(code = MailedCode(mails.Seen(), email)).empty(); }));
  auto own = verify("", code);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(Str(Json(own), "accessToken").empty()) << own.body;
}

// One who knows a TOTP user's address but not the password sends wrong codes from elsewhere,
// before the user logs in and while the user's login waits for its code: none of them is checked
// or counted, and the user's own code is taken.
TEST(SecondFactorRoad, ATOTPUsersTriesAreNotUsedUpByOneWhoKnowsOnlyTheAddress) {
  const int64_t id = OwnUserID();
  const std::string email = fmt::format("totp-stranger-{}@example.com", id);
  RunningBackend b(UserRow(id, email, false), [&](config::Config& c) { c.Auth().TOTPIssuer = "Zarnex"; });
  auto first = b.Do("POST", "/users/login", "", LoginBody(email));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string bearer = RunningBackend::Bearer(Str(Json(first), "accessToken"));
  ASSERT_EQ(b.Do("POST", "/users/totp", bearer).status, 200);
  auto secret = b.Store().Secrets().Open(b.Text(fmt::format("SELECT secret FROM user_totp WHERE user_id = {}", id)));
  ASSERT_TRUE(secret);
  auto key = services::otp::Base32Decode(*secret);
  ASSERT_TRUE(key);
  auto codeAt = [&](int step) {
    zc::testing::WaitForTotpWindowRoom();
    return services::otp::TOTPCodeAt(*key, std::time(nullptr) / 30 + step);
  };
  ASSERT_EQ(b.Do("POST", "/users/totp/verify", bearer, R"({"totp":")" + codeAt(-1) + R"("})").status, 200);
  auto step = [&](const std::string& headers, const std::string& code) {
    return b.Do("PATCH", "/users/totp", headers,
                bj::serialize(bj::object{{"clientID", "totp-web"}, {"email", email}, {"totp", code}}));
  };
  const std::string stranger = "X-Forwarded-For: 203.0.113.9\r\n";
  for (bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "while the user's login waits" : "before the user's password step");
    if (waiting) ASSERT_EQ(b.Do("POST", "/users/login", "", LoginBody(email)).status, 200);
    for (int i = 0; i < 6; ++i) {
      auto r = step(stranger, "000000");
      EXPECT_EQ(r.status / 100, 4) << r.body;
      EXPECT_NE(Key(r), "error.login.attempts.limit.reached") << i << ": " << r.body;
    }
  }
  auto own = step("", codeAt(0));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_FALSE(Str(Json(own), "accessToken").empty()) << own.body;
}

}  // namespace
}  // namespace zc::cloud::main
