/*
 * Takes push notifications from a queue and delivers them over HTTP to APNs or FCM.
 * InitNewPushSender builds the clients and the rate limiter and subscribes last; each queued
 * notification then runs through Handle, Process and SendNotification to processAPNS or
 * processFCM. Those two turn a service's refusal into either a general error or one of two shared
 * error values, which mean that the device is gone or belongs to another app. Handle reacts to the
 * first of these by publishing an event and logs the outcome. The clients are shared by the
 * queue's workers, so the APNs client guards its token and its connection pool with a mutex each.
 */
#include "cloud/jobrunner/sender/push.h"

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/service/service.h"
#include "cloud/util/contextutil.h"
#include "cloud/util/metrics/backend_metrics.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/boostlib/json_parse.h"
#include "common/curltls/curltls.h"
#include "common/googleauth/api_client.h"
#include "common/googleauth/service_account.h"
#include "common/httpclient/client.h"
#include "common/jwt/jwks.h"
#include "common/logjson.h"
#include "common/strings.h"

namespace zc::jobrunner::sender {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Callers recognise this error with Is, so all must refer to this one object. It is created on
// first use and never destroyed, so it also stays valid for code that runs during program exit.
const Error& ErrDeviceUnregistered() {
  static const Error& e = *new Error(NewError("error.device.unregistered"));
  return e;
}
// Returned after the token was put forward for the ignore list; Handle publishes no further event
// for it.
const Error& ErrWrongBundleID() {
  static const Error& e = *new Error(NewError("error.wrong.bundle.id"));
  return e;
}

// The form in which an answer appears in the log and in the "apns.server.error." message.
std::string APNSResponse::JSON() const {
  bj::object o;
  o["StatusCode"] = StatusCode;
  o["Reason"] = Reason;
  o["ApnsID"] = ApnsID;
  o["Timestamp"] = Timestamp;
  return bj::serialize(o);
}

namespace {

// Header values and path parts that come with a notification: nothing that could end a header
// line or leave the path.
bool IsHexToken(std::string_view s) {
  // The token becomes the last part of the request path. An empty one is refused, since
  // std::all_of alone would accept it.
  return !s.empty() && s.size() <= 512 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}
bool IsHeaderSafe(std::string_view s) {
  // Refuses control characters, among them CR and LF, which would end the header line. An empty
  // string passes; Push then leaves that header out.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

std::string RandLetters(size_t n) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // One generator per thread, seeded once, so no lock is needed. The letters only make a name for
  // log lines.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(n, 'a');
  for (auto& c : out) c = kLetters[pick(rng)];
  return out;
}

log::Logger LoggerOf(const Context& ctx) {
  // Handle stores a logger carrying the request id under this key. A context without one falls
  // back to the standard logger.
  if (const auto* l = ctx.ValueAs<log::Logger>("loggerKey")) return *l;
  return log::StandardLogger();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  // libcurl may deliver a body in several pieces, hence the append. Returning anything but the
  // full size would make it abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line and the line is not null-terminated. Only apns-id is
// kept: "Apns-Id: 1A" with its line end gives "1A". Every other line must still be reported as
// fully taken, or the transfer fails.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "apns-id:";
  // The size test comes first because std::equal reads as many characters of the line as the name
  // has.
  if (line.size() > kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(v);
  }
  return size * n;
}

// ---- APNs ----

class APNSClient final : public APNSPushSender {
 public:
  APNSClient(std::string endpoint, std::string key_id, std::string team_id, jwt::PKey key, std::chrono::seconds timeout)
      : endpoint_(std::move(endpoint)),
        key_id_(std::move(key_id)),
        team_id_(std::move(team_id)),
        key_(std::move(key)),
        timeout_(timeout) {
    while (endpoint_.ends_with('/')) endpoint_.pop_back();
  }
  ~APNSClient() override {
    // Frees only the idle handles; one taken by a running Push is not in the list, so the client
    // must outlive its pushes.
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  // Fails only when no answer came: bad input, no token or a transport error. A refusal by APNs is
  // a successful Result whose StatusCode and Reason the caller must look at.
  Result<APNSResponse> Push(const APNSRequest& req) override {
    if (!IsHexToken(req.DeviceToken)) return Fail(NewError("invalid apns device token"));
    if (!IsHeaderSafe(req.Topic) || !IsHeaderSafe(req.PushType)) return Fail(NewError("invalid apns topic or push type"));
    // Fetched before a handle is taken, so this error path has no handle to give back.
    auto token = Token();
    if (!token) return Fail(Errorf("failed make apns auth token: {}", token.error()));

    CURL* h = Take();
    if (!h) return Fail(NewError("failed init apns connection"));
    std::string body, apns_id;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("authorization: bearer " + *token).c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    if (!req.Topic.empty()) headers = curl_slist_append(headers, ("apns-topic: " + req.Topic).c_str());
    if (req.Priority > 0) headers = curl_slist_append(headers, fmt::format("apns-priority: {}", req.Priority).c_str());
    if (!req.PushType.empty()) headers = curl_slist_append(headers, ("apns-push-type: " + req.PushType).c_str());
    // The constructor strips trailing slashes from the endpoint, so the path does not start with
    // two.
    const std::string url = endpoint_ + "/3/device/" + req.DeviceToken;
    // A pooled handle still holds the options of its last push, including pointers to that call's
    // headers, body and payload. All options that depend on the request are therefore set again
    // before each transfer.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the payload, so req must stay unchanged until the transfer is done.
    // The explicit size on the next line makes it send exactly that many bytes, without looking
    // for a terminating null.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Payload.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Payload.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &apns_id);
    CURLcode rc = curl_easy_perform(h);
    // libcurl does not copy the header list either, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    long status = 0;
    // The status must be read before Give, after which another thread may already be using the
    // handle or it may be closed.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Healthy means that the transfer worked. A 400 or 410 answer still returns the handle to the
    // pool, while a timeout closes it together with its connection.
    Give(h, rc == CURLE_OK);
    if (rc != CURLE_OK) return Fail(Errorf("Post \"{}\": {}", url, curl_easy_strerror(rc)));
    APNSResponse res;
    res.StatusCode = static_cast<int>(status);
    res.ApnsID = apns_id;
    // If the body is empty or is no JSON object, Reason stays as it was built and the caller
    // decides by the status alone.
    if (!body.empty()) {
      boost::system::error_code ec;
      bj::value v = boostjson::Parse(body, ec);
      if (!ec && v.is_object()) {
        if (auto* r = v.as_object().if_contains("reason"); r && r->is_string()) res.Reason = std::string(r->as_string());
        if (auto* t = v.as_object().if_contains("timestamp"); t && t->is_int64()) res.Timestamp = t->as_int64();
      }
    }
    return res;
  }

 private:
  // The provider token, renewed after 50 minutes (Apple refuses one older than an hour and one
  // renewed more often than every 20 minutes).
  Result<std::string> Token() {
    // Held while signing as well, so pushes that find the token expired at the same moment wait
    // for one new token and do not each make their own.
    std::lock_guard lock(token_mu_);
    // Age is measured on the steady clock, which changes to the system time do not move. The "iat"
    // claim below needs wall-clock time and so uses the system clock.
    if (!token_.empty() && Clock::now() - token_made_ < std::chrono::minutes(50)) return token_;
    // The client exists even without a usable key; this is where each of its pushes then fails.
    if (!key_) return Fail(NewError("no valid apns auth key (ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY)"));
    bj::object header{{"alg", "ES256"}, {"kid", key_id_}};
    bj::object claims{{"iss", team_id_},
                      {"iat", std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()}};
    auto signed_token = jwt::SignJWS(bj::serialize(header), bj::serialize(claims), key_, "ES256");
    if (!signed_token) return Fail(signed_token.error());
    // Token and time are stored only after signing succeeded, so after a failure the next push
    // tries again.
    token_ = *signed_token;
    token_made_ = Clock::now();
    return token_;
  }

  // Reuses the handle given back last, or makes a new one outside the lock. The options set here
  // are the same for all pushes and stay with the handle while it is pooled.
  CURL* Take() {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    // Keeps libcurl from using signals for timeouts, which does not work when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
    // A redirect is not followed; its status reaches the caller like that of any other answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // https negotiates HTTP/2 and keeps the connection for the next pushes. Plain http (only a
    // stand-in on loopback) speaks HTTP/2 at once on a connection of its own per push: libcurl
    // 7.88 does not send a second request on a reused cleartext HTTP/2 connection.
    if (endpoint_.starts_with("http://")) {
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    }
    // Without its TLS settings a handle must not be used, so a failure here counts as no
    // connection at all.
    if (curltls::Apply(h) != CURLE_OK) {
      curl_easy_cleanup(h);
      return nullptr;
    }
    return h;
  }

  void Give(CURL* h, bool healthy) {
    if (healthy) {
      std::lock_guard lock(pool_mu_);
      // Limits the idle handles, not the running ones: with 20 pushes ending together, 16 handles
      // stay and 4 are closed.
      if (idle_.size() < 16) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  std::string endpoint_, key_id_, team_id_;
  jwt::PKey key_;
  std::chrono::seconds timeout_;
  std::mutex token_mu_;
  std::string token_;
  Clock::time_point token_made_;
  std::mutex pool_mu_;
  std::vector<CURL*> idle_;
};

// ---- FCM ----

class FCMClient final : public FCMPushSender {
 public:
  FCMClient(std::string project, std::shared_ptr<googleauth::TokenSource> tokens, std::string base,
            std::chrono::seconds timeout)
      : project_(std::move(project)), google_(std::move(tokens), timeout), base_(std::move(base)) {
    while (base_.ends_with('/')) base_.pop_back();
  }

  // Returns the message name FCM assigned. Two kinds of failure leave here: when PostJSON gives no
  // answer its error is passed on unchanged, and when FCM refuses the error is an FCMError, whose
  // code processFCM reads.
  Result<std::string> Send(const Context& ctx, std::string_view messageJSON) override {
    auto resp = google_.PostJSON(ctx, base_ + "/v1/projects/" + project_ + "/messages:send",
                                 "{\"message\":" + std::string(messageJSON) + "}", "failed get fcm access token");
    if (!resp) return Fail(resp.error());
    boost::system::error_code ec;
    // Parsed before the status is looked at, since both outcomes read the body. A parse error
    // matters only where a field is needed.
    bj::value v = boostjson::Parse(resp->body, ec);
    if (resp->status_code == 200) {
      if (!ec && v.is_object()) {
        if (auto* n = v.as_object().if_contains("name"); n && n->is_string()) return std::string(n->as_string());
      }
      // A 200 without a name is not counted as sent.
      return Fail(NewError("unexpected fcm answer without a message name"));
    }
    // {"error":{"code":..,"message":..,"status":..,"details":[{"@type":"...FcmError","errorCode":..}]}}
    std::string code, message = fmt::format("http error status: {}", resp->status_code);
    if (!ec && v.is_object()) {
      if (auto* e = v.as_object().if_contains("error"); e && e->is_object()) {
        const auto& eo = e->as_object();
        if (auto* m = eo.if_contains("message"); m && m->is_string()) message = std::string(m->as_string());
        if (auto* d = eo.if_contains("details"); d && d->is_array()) {
          // The code that tells why a device was refused stands in the details entry of type
          // FcmError; entries of other types are skipped. Without such an entry code stays empty
          // and processFCM treats the refusal as a general error.
          for (const auto& item : d->as_array()) {
            if (!item.is_object()) continue;
            auto* type = item.as_object().if_contains("@type");
            auto* ec2 = item.as_object().if_contains("errorCode");
            if (type && type->is_string() && ec2 && ec2->is_string() &&
                std::string_view(type->as_string()).ends_with("google.firebase.fcm.v1.FcmError")) {
              code = std::string(ec2->as_string());
            }
          }
        }
      }
    }
    // For a 503 with a body that is not JSON, the message stays "http error status: 503" and the
    // code is empty.
    return Fail(Error(std::make_shared<FCMError>(resp->status_code, code, message)));
  }

 private:
  std::string project_;
  googleauth::APIClient google_;
  std::string base_;
};

}  // namespace

std::shared_ptr<APNSPushSender> NewAPNSClient(std::string endpoint, std::string_view key_id, std::string_view team_id,
                                              std::string_view auth_key, std::chrono::seconds timeout,
                                              const log::Logger& log) {
  std::string pem(auth_key);
  // Turns each backslash followed by "n" into a real line break, so a PEM key given on a single
  // line can be parsed. Each round removes one such pair and adds none, so the loop ends.
  for (size_t at; (at = pem.find("\\n")) != std::string::npos;) pem.replace(at, 2, "\n");
  jwt::PKey key;
  // Neither a missing nor an unreadable key stops the start. The client is returned without a key
  // and its pushes fail one by one in Token.
  if (TrimSpace(pem).empty()) {
    // An optional key left out: no APNs pushes, and nothing wrong to report.
    log.Info("ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY is not set: APNs pushes are off");
  } else if (auto parsed = jwt::ParsePrivateKeyPEM(pem)) {
    key = *parsed;
  } else {
    log.WithError(parsed.error())
        .Error("ZARNEXCLOUD_NOTIFICATIONS_APNS_AUTH_KEY is not a PEM EC private key: APNs pushes will fail");
  }
  return std::make_shared<APNSClient>(std::move(endpoint), std::string(key_id), std::string(team_id), std::move(key),
                                      timeout);
}

Result<std::shared_ptr<FCMPushSender>> NewFcmClient(std::string_view credentials_json, std::string fcm_base,
                                                    std::chrono::seconds timeout) {
  auto account = googleauth::ReadServiceAccount(credentials_json);
  if (!account) return Fail(Errorf("failed read fcm credentials: {}", account.error()));
  // All three are needed later: the project for the request path, the address and the key for
  // obtaining access tokens.
  if (account->project_id.empty() || account->client_email.empty() || account->private_key.empty()) {
    return Fail(Errorf("failed read fcm credentials: {}", NewError("project_id, client_email and private_key are required")));
  }
  // The project id is put into the request URL unescaped, so characters that would change the
  // structure of the path are refused here.
  if (account->project_id.find_first_of("/?#%") != std::string::npos) {
    return Fail(Errorf("failed read fcm credentials: {}", NewError("bad project_id")));
  }
  auto tokens = googleauth::TokenSource::New(*account, "https://www.googleapis.com/auth/firebase.messaging", timeout);
  if (!tokens) return Fail(Errorf("failed read fcm credentials: {}", tokens.error()));
  return std::shared_ptr<FCMPushSender>(
      std::make_shared<FCMClient>(account->project_id, std::move(*tokens), std::move(fcm_base), timeout));
}

// The FCM message of a notification's payload: an object, of which the keys of an FCM v1 message
// are sent; its "token".
Result<FCMPayload> FCMMessageOfPayload(std::string_view payload) {
  // Keys are matched without regard to case and written in lower case: {"Token":"t","Priority":1}
  // gives {"token":"t"} as the message and "t" as the token. The token comes back separately
  // because processFCM needs it for the ignore list; it is empty when absent or not a string.
  boost::system::error_code ec;
  bj::value v = boostjson::Parse(payload, ec);
  if (ec) return Fail(Errorf("failed decode fcm message: {}", NewError(ec.message())));
  if (!v.is_object()) return Fail(NewError("failed decode fcm message: not an object"));
  static constexpr std::string_view kKeys[] = {"data",    "notification", "android", "webpush",
                                               "apns",    "fcm_options",  "token",   "condition"};
  bj::object out;
  std::string token;
  for (const auto& [k, val] : v.as_object()) {
    for (auto want : kKeys) {
      // The sizes must be equal before std::equal runs, as it reads as many characters of k as
      // want has.
      if (k.size() == want.size() && std::equal(want.begin(), want.end(), k.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        out[want] = val;
        if (want == "token" && val.is_string()) token = std::string(val.as_string());
      }
    }
  }
  return FCMPayload{bj::serialize(out), std::move(token)};
}

// ---- the sender ----

Error PushSenderNothing::SendNotification(const Context& ctx, const model::Notification&) {
  LoggerOf(ctx).Debug("push sender configured to do NOTHING");
  return Error();
}

Result<std::shared_ptr<PushSender>> InitNewPushSender(const Context& ctx, std::shared_ptr<service::SenderService> services,
                                                      std::shared_ptr<Registry> registry, PushEndpoints endpoints) {
  (void)ctx;
  const config::Config cfg = services->Config();
  // In this mode no client is built and the queue is not subscribed to.
  if (cfg.Notifications.Mode == "nothing") return std::shared_ptr<PushSender>(std::make_shared<PushSenderNothing>());
  const auto& n = cfg.Notifications;
  auto p = std::shared_ptr<PushSenderReal>(new PushSenderReal());
  p->services_ = services;
  p->metrics_ = std::move(registry);
  // Two clients with the same key but different endpoints; each notification's Sandbox field picks
  // one. They share neither tokens nor connections.
  p->apns_prod_ = NewAPNSClient(endpoints.apns_production, n.APNSKeyID, n.APNSTeamID, n.APNSAuthKey, endpoints.timeout,
                                services->Log());
  p->apns_dev_ = NewAPNSClient(endpoints.apns_sandbox, n.APNSKeyID, n.APNSTeamID, n.APNSAuthKey, endpoints.timeout,
                               log::Logger(services->Log().GetSink(), log::Level::Panic));  // one start line is enough
  // Lets the failures logged by one sender be told from those of another.
  p->sender_id_ = "push-sender-" + RandLetters(10);
  std::string credentials = n.FCMCredentialsJSON;
  // Credentials given directly win over the file, which is read only when they are empty. With
  // neither, fcm_ stays null and start goes on; FCM notifications then fail in processFCM.
  if (credentials.empty() && !n.FCMFilePathV3.empty()) {
    std::error_code fec;
    auto path = std::filesystem::absolute(n.FCMFilePathV3, fec);
    std::ifstream in(path, std::ios::binary);
    // A file that is configured but cannot be read stops the start, unlike a file that is not
    // configured.
    if (fec || !in) return Fail(Errorf("failed init fcm client: {}", NewError("cannot read " + path.string())));
    credentials.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!credentials.empty()) {
    auto fcm = NewFcmClient(credentials, endpoints.fcm, endpoints.timeout);
    if (!fcm) return Fail(Errorf("failed init fcm client: {}", fcm.error()));
    p->fcm_ = *fcm;
  }
  // Zero or negative settings mean the defaults, a burst of 300 and a rate of 30.
  const int64_t burst = cfg.RateLimit.PushRateBurstGlobal > 0 ? cfg.RateLimit.PushRateBurstGlobal : 300;
  const double rate = cfg.RateLimit.PushRateLimitGlobal > 0 ? cfg.RateLimit.PushRateLimitGlobal : 30;
  p->limiter_ = util::InitRateLimiterOnBucketCounter(services->RedisClient(), services->Log(),
                                                     std::string(kPushSenderGlobalLimiter), burst, rate);
  // The callback holds a weak pointer, so the queue does not keep the sender alive. Once the
  // sender is gone, its messages are answered without an error and nothing is sent.
  std::weak_ptr<PushSenderReal> weak = p;
  const int64_t workers = n.SendQueueConsumers > 0 ? n.SendQueueConsumers : 5;
  // Subscribing comes last because Handle uses the members set above, the limiter and the clients
  // among them.
  Error err = services->QueueService()->OnPush(workers, [weak](const Context& mctx, const model::Notification& note) {
    auto self = weak.lock();
    if (!self) return Error();
    return self->Handle(mctx, note);
  });
  if (err) return Fail(Errorf("failed subscribe to pushes: {}", err));
  return std::shared_ptr<PushSender>(p);
}

// Returns success whatever happened, so the queue does not learn of a failed push; the log and the
// metrics carry the outcome.
Error PushSenderReal::Handle(const Context& mctx, const model::Notification& n) {
  const std::string request_id = util::GetXRequestIDFromCtx(mctx);
  log::Logger log = services_->Log().WithField("xRequestId", request_id);
  // The logger travels in the context, from where LoggerOf takes it, so later lines carry the same
  // request id.
  const Context ctx = mctx.WithValue("loggerKey", log);
  log.WithFields({{"notification type", n.NotificationType}, {"user device id", n.UserDeviceID}})
      .Debug("Start processing notification");
  Error err = Process(ctx, n);
  // Process has wrapped the error by now, so it is compared with Is and not by its message. If
  // publishing the event fails, that is only logged and the push error is still reported below.
  if (err && Is(err, ErrDeviceUnregistered())) {
    if (Error pub = services_->QueueService()->PublishMobileDeviceUnregisteredEvent(ctx, n.UserDeviceToken)) {
      log.WithField("error", pub.Message()).Error("failed publish device unregistered event");
    }
  }
  log::LogWithError(log, err, "notification processed");
  return Error();
}

Error PushSenderReal::Process(const Context& ctx, const model::Notification& n) {
  // Comes before anything is sent, and any error stops the push, not only an exceeded limit. Only
  // the two limit errors are counted as held back by the rate.
  if (Error err = limiter_->CheckRate(ctx, limiter_->Name())) {
    if (Is(err, util::ErrBucketLimitExceededFirstTime()) || Is(err, util::ErrBucketLimitOverThreshold())) {
      metrics_->PushNotSentOverGlobalRateLimit();
    }
    return Errorf("fail to check push global rate; error: {}", err);
  }
  Error err = SendNotification(ctx, n);
  // Counted for failures too, since err goes along. A push stopped by the limiter returned earlier
  // and is not counted here.
  metrics_->NotificationSent(n.NotificationType, err);
  if (err) return Errorf("fail to send push message; error: {}", err);
  return Error();
}

// Picks the service by the notification's type and returns its error unchanged; Process adds the
// wrapping. An unknown type is an error and touches neither of the two counters.
Error PushSenderReal::SendNotification(const Context& ctx, const model::Notification& n) {
  const log::Logger log = LoggerOf(ctx).WithField("deviceToken", n.UserDeviceToken);
  auto push = services_->Metrics();
  if (n.NotificationType == "fcm") {
    Error err = processFCM(ctx, log, n);
    // These counters are optional and may be null, in which case the push is sent without being
    // counted here.
    if (push) err ? push->CountPushErrors("fcm") : push->CountPushSent("fcm");
    return err;
  }
  if (n.NotificationType == "apns") {
    Error err = processAPNS(log, n);
    if (push) err ? push->CountPushErrors("apns") : push->CountPushSent("apns");
    return err;
  }
  return NewError(fmt::format("unknown notification type {}", n.NotificationType));
}

Error PushSenderReal::ignoreDevice(const std::string& token) {
  // Only publishes an event; nothing in this sender looks tokens up in such a list before sending.
  return services_->QueueService()->PublishEventAddMobileDeviceToIgnoreList(token);
}

Error PushSenderReal::processAPNS(const log::Logger& log, const model::Notification& n) {
  // Without a bundle id of its own the notification goes out under the default one as its topic.
  APNSRequest req{.DeviceToken = n.UserDeviceToken,
                  .Topic = n.BundleID.empty() ? std::string(kDefaultBundleID) : n.BundleID,
                  .Payload = n.Payload,
                  .Priority = n.Priority,
                  .PushType = n.PushType};
  APNSPushSender& client = n.Sandbox > 0 ? *apns_dev_ : *apns_prod_;
  auto res = client.Push(req);
  // Built before the result is checked, as both the success and the refusal lines use it. The
  // doubled braces give single ones: {topic: a.b, pushType: alert, priority: 10}.
  const std::string message = fmt::format("{{topic: {}, pushType: {}, priority: {}}}", req.Topic, req.PushType, req.Priority);
  if (!res) {
    log.WithError(res.error())
        .WithFields({{"senderID", sender_id_}, {"userDeviceId", n.UserDeviceID}, {"res", nullptr}})
        .Error("Failed to send APNS push");
    return res.error();
  }
  if (res->StatusCode == 200) {
    log.WithFields({{"message", message}, {"response", res->JSON()}}).Debug("APNS message has been sent");
    return Error();
  }
  // Status and reason must both match. A 410 with another reason is handled as a general failure
  // below, so no event is published for the device.
  if (res->StatusCode == 410 && res->Reason == "Unregistered") return ErrDeviceUnregistered();
  if (res->StatusCode == 400 && res->Reason == "TopicDisallowed") {
    log.WithFields({{"message", message}, {"response", res->JSON()}}).Debug("Publish event add.device.to.ignore.list");
    // If the event cannot be published, that error replaces the wrong-bundle one, so the log shows
    // that the device was not put forward for the ignore list.
    if (Error err = ignoreDevice(n.UserDeviceToken)) return err;
    return ErrWrongBundleID();
  }
  log.WithFields({{"senderID", sender_id_}, {"notification", message}, {"res", res->JSON()}, {"topic", req.Topic}})
      .Error("Sending APNS push failed");
  // Any other refusal is a failed push (counted as one), never a sent one.
  return NewError("apns.server.error." + res->JSON());
}

Error PushSenderReal::processFCM(const Context& ctx, const log::Logger& log, const model::Notification& n) {
  // Happens when neither credentials nor a file were configured at start.
  if (!fcm_) {
    return NewError("FCM client not initialized, check environment variable ZARNEXCLOUD_NOTIFICATIONS_FCM_ACCOUNT_V3_FILE_PATH");
  }
  // A payload that is not a JSON object fails here, before any request is made.
  auto msg = FCMMessageOfPayload(n.Payload);
  if (!msg) return msg.error();
  const std::string& message = msg->MessageJSON;
  const std::string& token = msg->Token;
  auto id = fcm_->Send(ctx, message);
  if (id) {
    log.WithFields({{"response", *id}}).Debug("FCM message has been sent");
    return Error();
  }
  const Error& err = id.error();
  std::string code;
  // Stays empty when the error is no FCMError, for example when no answer came. Only the message
  // comparison below can then still match.
  if (auto f = As<FCMError>(err)) code = f->Code();
  if (code == "UNREGISTERED") {
    log.WithError(err).Debug("Removing unregistered device");
    // The event for this case is published by Handle, not here, so each device is reported once
    // per push.
    return ErrDeviceUnregistered();
  }
  // The second test compares the whole message text; any other wording falls through to the
  // general error. Both cases end like a disallowed topic on APNs, with an ignore-list event for
  // the token the message was addressed to.
  if (code == "SENDER_ID_MISMATCH" || err.Message() == "The registration token is not a valid FCM registration token") {
    log.WithError(err).Debug(code == "SENDER_ID_MISMATCH" ? "Publish event add.device.to.ignore.list by SenderIDMismatchError"
                                                          : "Publish event add.device.to.ignore.list by NotValidTokenError");
    if (Error pub = ignoreDevice(token)) return pub;
    return ErrWrongBundleID();
  }
  log.WithError(err).Error("Error on sending FCM message");
  // Keeps the service's error inside the new one, so the text in the log names the cause.
  return Errorf("fcm.server.error.{}", err);
}

}  // namespace zc::jobrunner::sender
