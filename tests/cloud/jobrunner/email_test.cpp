#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <boost/json.hpp>
#include <nats/nats.h>

#include "cloud/jobrunner/config/config.h"
#include "common/commonutil/requestid.h"
#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/sender/htmltmpl.h"
#include "cloud/jobrunner/service/service.h"
#include "common/crypto/encryption.h"
#include "common/html.h"
#include "common/http/http.h"
#include "common/json/codec.h"
#include "common/process/process.h"
#include "common/queue/jetstream.h"
#include "common/queue/queue.h"
#include "common/smtp/smtp.h"
#include "common/strings.h"
#include "common/unavailable.h"
#include "common/xid.h"
#include "support/nats_server.h"
#include "support/redis_server.h"
#include "support/http_server.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::jobrunner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace bj = boost::json;

log::Logger Quiet() { return log::Logger(log::StandardLogger().GetSink(), log::Level::Panic); }

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct TemplateDir {
  fs::path root = fs::temp_directory_path() / ("jr-templates-" + RandomID());
  TemplateDir() {
    Write(root / "en" / "otp.html", "<p>Code {{.OTP}}</p><a href=\"{{.ConfirmLink}}\">go</a>"
                                     "{{range .FileNames}}<i>{{.}}</i>{{end}}");
    Write(root / "en" / "logo.PNG", "PNGBYTES");
    Write(root / "ru" / "other.html", "<p>ru {{.Email}}</p>");
    Write(root / "ru" / "nested" / "deep.html", "<p>deep</p>");
    Write(root / "ru" / "upper.HTML", "<p>not loaded</p>");
  }
  ~TemplateDir() { fs::remove_all(root); }
};

TEST(EmailParts, RecipientsTemplatesAndComposition) {
  EXPECT_EQ(sender::SplitRecipients("a@x, b@x"), (std::vector<std::string>{"a@x", " b@x"}));
  EXPECT_EQ(sender::SplitRecipients("a@x;b@x,c@x"), (std::vector<std::string>{"a@x;b@x", "c@x"}));
  EXPECT_EQ(sender::SplitRecipients("a@x;b@x"), (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(sender::FormatRecipientHeader("a@x, b@x"), "\"a@x\" <a@x>, \" b@x\" < b@x>");
  EXPECT_EQ(sender::EncodeHeaderWord("Hello"), "Hello");
  EXPECT_EQ(sender::EncodeHeaderWord("Привет"), "=?UTF-8?b?0J/RgNC40LLQtdGC?=");
  EXPECT_EQ(sender::SplitBase64ToChunks("abcdefg", 3), "abc\ndef\ng");

  TemplateDir dir;
  auto c = sender::EmailBodyComposer::New(dir.root.string(), "Zarnex Облако", "noreply@zarnex.test");
  ASSERT_TRUE(c) << c.error().Message();
  // Each template is keyed by the folder that holds it; an upper-case extension is not loaded.
  std::set<std::string> keys;
  for (const auto& [k, v] : (*c)->TemplatesByKey()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"en/otp.html", "ru/other.html", "nested/deep.html"}));
  EXPECT_EQ((*c)->Logos().at("en"), "UE5HQllURVM=");

  EXPECT_EQ(sender::GetTemplate("ru/otp.html", (*c)->TemplatesByKey())->first, "en/otp.html");
  EXPECT_EQ(sender::GetTemplate("ru/none.html", (*c)->TemplatesByKey()).error().Message(),
            "no template found for ru/none.html");
  EXPECT_EQ(sender::GetTemplate("a/b/c", (*c)->TemplatesByKey()).error().Message(),
            "wrong template name a/b/c; number of parts after splitting: 3");
  EXPECT_EQ(sender::GetTemplate("", (*c)->TemplatesByKey()).error().Message(),
            "wrong template name ; number of parts after splitting: 1");

  model::Email e;
  e.Subject = "Код";
  e.Recipient = "a@x";
  e.TemplateID = "ru/otp.html";
  e.VarsPayload = R"J({"otp":"<b>1234</b>","confirm_link":"javascript:alert(1)","file_names":["x&y"]})J";
  e.FileAttachments.push_back({"text/csv", "YSxi", "r.csv"});
  auto msg = (*c)->Compose(e);
  ASSERT_TRUE(msg) << msg.error().Message();
  const std::string& m = *msg;
  EXPECT_NE(m.find("From: =?UTF-8?b?"), std::string::npos);
  EXPECT_NE(m.find("Subject: =?UTF-8?b?0JrQvtC0?=\nMIME-Version: 1.0\r\n"), std::string::npos);
  // The English template with the English logo; values escaped, a script URL neutralised.
  EXPECT_NE(m.find("<p>Code &lt;b&gt;1234&lt;/b&gt;</p><a href=\"#ZgotmplZ\">go</a><i>x&amp;y</i>"), std::string::npos);
  EXPECT_NE(m.find("Content-ID: <logo.png>\r\nContent-Transfer-Encoding: base64\r\n\r\nUE5HQllURVM=\r\n"),
            std::string::npos);
  EXPECT_NE(m.find("Content-Disposition: attachment;filename=\"r.csv\"\r\n\r\nYSxi\r\n"), std::string::npos);
  EXPECT_TRUE(m.ends_with("\r\n--delimiter_mixed_336--\r\n"));
  // Without a template only the text part stands in the alternative part.
  e.TemplateID.reset();
  e.Body = "plain";
  msg = (*c)->Compose(e);
  EXPECT_EQ(msg->find("text/html"), std::string::npos);
  EXPECT_NE(msg->find("Content-Transfer-Encoding: 7bit\r\n\r\nplain\r\n"), std::string::npos);
  // A present but empty template id fails.
  e.TemplateID = "";
  EXPECT_EQ((*c)->Compose(e).error().Message(), "wrong template name ; number of parts after splitting: 1");

  EXPECT_TRUE(sender::EmailBodyComposer::New("", "", "").error().Message().starts_with("error init smtp sender with error: "));
}

// The templates the development settings name are all read, and each fills from the variables
// its mail carries.
TEST(EmailParts, TheBundledTemplatesAreReadAndFill) {
  auto c = sender::EmailBodyComposer::New(ZC_SOURCE_DIR "/deploy/email-templates", "Zarnex", "noreply@zarnex.test");
  ASSERT_TRUE(c) << c.error().Message();
  const std::pair<const char*, const char*> mails[] = {
      {"en/file-expiration-date.html", R"({"days_count":"3","file_names":["door.mp4","yard.mp4"]})"},
      {"en/archive-password.html", R"({"password":"p4ss"})"},
      {"en/revoke-access-to-domain.html", R"({"domain":"North","domainId":"7","unassigner":"Ann"})"},
      {"en/send-vms-event.html", R"({"detector_event_params":{"camera_name":"Gate","domain_name":"North"},)"
                                 R"("link_attachments":[{"name":"clip","download_url":"https://x.example/c"}]})"},
      {"en/granted-access-to-domain.html", R"({"assigner":"Ann","role":"Viewer","domains_with_details":[]})"},
  };
  for (const auto& [id, vars] : mails) {
    SCOPED_TRACE(id);
    model::Email e;
    e.Subject = "s";
    e.Recipient = "a@x";
    e.TemplateID = id;
    e.VarsPayload = vars;
    auto msg = (*c)->Compose(e);
    ASSERT_TRUE(msg) << msg.error().Message();
  }
  model::Email e;
  e.Subject = "s";
  e.Recipient = "a@x";
  e.TemplateID = "en/file-expiration-date.html";
  e.VarsPayload = mails[0].second;
  auto msg = (*c)->Compose(e);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("<li>door.mp4</li><li>yard.mp4</li>"), std::string::npos);
  EXPECT_NE(msg->find("deleted in 3 days"), std::string::npos);
}

TEST(HTMLTemplate, BlocksAndRefusals) {
  auto t = tmpl::Parse("t", "{{if .A}}a{{else if .B}}b{{else}}c{{end}}|{{with .M}}{{.K}}{{end}}|{{- /* c */ -}} x "
                            "{{range .L}}[{{.}}]{{else}}none{{end}}<script>{{.A}}</script>");
  ASSERT_TRUE(t) << t.error().Message();
  auto run = [&](const char* json) {
    std::string out;
    EXPECT_FALSE((*t)->Execute(out, bj::parse(json)));
    return out;
  };
  EXPECT_EQ(run(R"({"A":true,"M":{"K":"k"},"L":[1,2]})"), "a|k|x [1][2]<script>ZgotmplZ</script>");
  EXPECT_EQ(run(R"({"B":"yes"})"), "b||x none<script></script>");
  EXPECT_EQ(run(R"({})"), "c||x none<script></script>");
  for (const char* bad : {"{{.A", "{{if .A}}x", "{{end}}", "{{call .X}}", "{{.A..B}}", "{{/* open }}"}) {
    EXPECT_FALSE(tmpl::Parse("bad", bad)) << bad;
  }
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "{{if .A}}";
  EXPECT_FALSE(tmpl::Parse("deep", deep));
}

// The mails' values and the sign-in pages' echoed texts are escaped alike: the same five
// characters as entities, NUL as U+FFFD, and everything else ("+" in addresses and in a query's
// spaces, UTF-8 text) as it stands.
TEST(HTMLTemplate, MailValuesAndPageTextsAreEscapedAlike) {
  auto t = tmpl::Parse("t", R"(<p>{{.V}}</p><i title="{{.V}}"></i>)");
  ASSERT_TRUE(t) << t.error().Message();
  struct Case {
    std::string in, escaped;
  };
  const Case cases[] = {
      {R"(<a href="x">'&'</a>)", "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"ann+alerts@example.com", "ann+alerts@example.com"},
      {"state=s+1%26x%3D%3Cy%3E", "state=s+1%26x%3D%3Cy%3E"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"Облако & Co", "Облако &amp; Co"},
      {"&amp;", "&amp;amp;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTMLEscape(c.in), c.escaped) << c.in;
    std::string mail;
    EXPECT_FALSE((*t)->Execute(mail, bj::object{{"V", c.in}}));
    EXPECT_EQ(mail, "<p>" + c.escaped + "</p><i title=\"" + c.escaped + "\"></i>") << c.in;
  }
}

// ---- delivery through the queue ----

struct Mail {
  std::vector<std::string> rcpt;
  std::string data;
};

std::vector<Mail> SinkMails(const std::string& marker) {
  std::vector<Mail> out;
  for (const auto& f : fs::directory_iterator(testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR"))) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    auto v = bj::parse(text).as_object();
    if (v.contains("event")) continue;  // a scripted failure, no mail
    Mail m;
    for (const auto& r : v["rcpt_tos"].as_array()) m.rcpt.emplace_back(r.as_string());
    m.data = std::string(v["data"].as_string());
    out.push_back(std::move(m));
  }
  return out;
}

// The sink's scripted failures ("dropped", "deferred", "refused") of the senders that hold marker.
std::vector<std::string> SinkEvents(const std::string& marker, const std::string& maildir = "") {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(maildir.empty() ? testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR") : maildir)) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    auto v = bj::parse(text).as_object();
    if (const auto* e = v.if_contains("event")) out.emplace_back(e->as_string());
  }
  return out;
}

// The mails of a sink's folder whose text holds marker.
size_t MailsIn(const std::string& maildir, const std::string& marker) {
  size_t n = 0;
  for (const auto& f : fs::directory_iterator(maildir)) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) != std::string::npos && text.find("\"event\"") == std::string::npos) ++n;
  }
  return n;
}

// A loopback port that nothing listens on (now).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port that nothing listens on while the test program runs: bound and never listening,
// so no server of another test takes it meanwhile (the socket stays open to the end).
int RefusingPort() {
  const auto [fd, port] = zc::testing::RefusingLoopbackPort();
  EXPECT_GE(fd, 0);
  return port;
}

// An SMTP server on loopback that takes every mail and keeps its data, as scripted: its first
// `broken_handshakes` connections offer STARTTLS and are closed right after its "220" to it, in the
// middle of the client's TLS handshake (as a server that is starting or stopping does), later ones
// offer no TLS; it answers the end of each mail's data after `data_reply_delay` (a server that
// scans or delivers the mail before it answers). A `mute` one falls silent after its greeting and
// its answer to EHLO.
class ScriptedSMTP {
 public:
  struct Script {
    int broken_handshakes = 0;
    std::chrono::milliseconds data_reply_delay{0};
    bool mute = false;
    std::string busy_recipients;  // a recipient holding this is put off (450) at each try
  };
  explicit ScriptedSMTP(Script script) : script_(script) {
    std::tie(fd_, port_) = zc::testing::ListenLoopback();
    accept_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        Serve(c, n < script_.broken_handshakes);
        ::close(c);
      }
    });
  }
  ~ScriptedSMTP() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  int Port() const { return port_; }
  size_t Taken(const std::string& marker) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count_if(taken_.begin(), taken_.end(),
                                             [&](const std::string& d) { return d.find(marker) != std::string::npos; }));
  }

 private:
  static void Say(int c, std::string_view s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }
  static bool Line(int c, std::string& buf, std::string& line) {
    for (size_t at; (at = buf.find("\r\n")) == std::string::npos;) {
      char chunk[4096];
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    const size_t at = buf.find("\r\n");
    line = buf.substr(0, at);
    buf.erase(0, at + 2);
    return true;
  }
  void Serve(int c, bool broken) {
    std::string buf, line;
    Say(c, "220 scripted\r\n");
    bool hello = false;
    while (Line(c, buf, line)) {
      if (script_.mute && hello) continue;
      if (line.starts_with("EHLO") || line.starts_with("HELO")) {
        hello = true;
        Say(c, broken ? "250-scripted\r\n250 STARTTLS\r\n" : "250 scripted\r\n");
      } else if (line.starts_with("STARTTLS")) {
        Say(c, "220 go ahead\r\n");
        return;
      } else if (line == "DATA") {
        Say(c, "354 go on\r\n");
        std::string data;
        while (Line(c, buf, line) && line != ".") data += line + "\n";
        std::this_thread::sleep_for(script_.data_reply_delay);
        {
          std::lock_guard l(mu_);
          taken_.push_back(std::move(data));
        }
        Say(c, "250 taken\r\n");
      } else if (line.starts_with("QUIT")) {
        Say(c, "221 bye\r\n");
        return;
      } else if (line.starts_with("RCPT") && !script_.busy_recipients.empty() &&
                 line.find(script_.busy_recipients) != std::string::npos) {
        Say(c, "450 4.2.1 mailbox busy, try again later\r\n");
      } else {
        Say(c, "250 ok\r\n");
      }
    }
  }
  const Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::string> taken_;
};

config::Config RunnerConfig(const std::string& templates, const std::string& smtp_addr) {
  auto c = config::ReadConfigFrom(zc::config::MapLookup({}));
  EXPECT_TRUE(c);
  config::Config cfg = *c;
  cfg.App.AppName = "jobrunner";
  cfg.App.HostName = "test";
  cfg.Queue.JetStreamURLs = {testing::OwnNatsURL()};
  cfg.RateLimit.RedisAddr = testing::RedisAddr();
  cfg.Email.Type = "smtp";
  cfg.Email.From = "noreply@zarnex.test";
  cfg.Email.FromName = "Zarnex";
  cfg.Email.EmailTemplatePath = templates;
  cfg.Email.SmtpServer = smtp_addr.substr(0, smtp_addr.find(':'));
  cfg.Email.SmtpPort = std::stoi(smtp_addr.substr(smtp_addr.find(':') + 1));
  return cfg;
}

struct Runner {
  std::shared_ptr<service::JobRunnerContext> ctx;
  std::shared_ptr<sender::Registry> registry;
  std::shared_ptr<sender::EmailProcessor> email;
};

Runner StartRunner(const config::Config& cfg, sender::MailjetOptions mailjet = {}, sender::BlockedCheck blocked = {}) {
  Runner r;
  auto ctx = service::InitJobrunnerServices(Quiet(), cfg);
  if (!ctx) {
    ADD_FAILURE() << ctx.error().Message();
    return r;
  }
  r.ctx = *ctx;
  r.registry = sender::NewRegistry();
  auto p = sender::EmailProcessor::New(r.ctx, r.registry, std::move(mailjet), std::move(blocked));
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return r;
  }
  r.email = *p;
  return r;
}

// A runner on the consumer cfg names whose queue offers a failed mail again after 100 ms, and
// without Redis: its rate limit's bucket is its own.
Runner StartQuickRunner(const config::Config& cfg) {
  Runner r;
  zc::queue::NewQueueParams qp;
  qp.Logger = Quiet();
  qp.ServiceName = cfg.App.AppName;
  qp.Hostname = "test";
  qp.JetStreamURLs = cfg.Queue.JetStreamURLs;
  qp.FailedMessageRedeliveryDelay = 100ms;
  auto opened = zc::queue::NewQueueV2(std::move(qp));
  if (!opened) {
    ADD_FAILURE() << opened.error().Message();
    return r;
  }
  r.ctx = std::make_shared<service::JobRunnerContext>(
      cfg, Quiet(), nullptr, std::make_shared<queue::Service>(Quiet(), std::shared_ptr<zc::queue::Queue>(std::move(*opened))),
      nullptr);
  r.registry = sender::NewRegistry();
  auto p = sender::EmailProcessor::New(r.ctx, r.registry);
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return r;
  }
  r.email = *p;
  return r;
}

std::unique_ptr<zc::queue::Queue> Publisher() {
  zc::queue::NewQueueParams p;
  p.Logger = Quiet();
  p.ServiceName = "zezer-avivo";
  p.Hostname = "test";
  p.JetStreamURLs = {testing::OwnNatsURL()};
  auto q = zc::queue::NewQueueV2(std::move(p));
  EXPECT_TRUE(q) << q.error().Message();
  return std::move(*q);
}

bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

TEST(EmailDelivery, QueuedMailReachesTheSinkOnceWithItsLocaleTemplate) {
  TemplateDir dir;
  auto runner = StartRunner(RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR")));
  auto pub = Publisher();
  const std::string marker = "m" + RandomID();
  model::Email e;
  e.Subject = "Your code " + marker;
  e.Body = "text " + marker;
  e.Recipient = marker + "@a.test, " + marker + "@b.test";
  e.TemplateID = "pt/otp.html";  // no Portuguese folder: the English template
  e.VarsPayload = R"({"otp":"4321"})";
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  ASSERT_TRUE(WaitFor(15s, [&] { return !SinkMails(marker).empty(); }));
  std::this_thread::sleep_for(1500ms);
  auto mails = SinkMails(marker);
  ASSERT_EQ(mails.size(), 1u);
  // Both addresses are recipients (the second one was given with a blank after the comma).
  ASSERT_EQ(mails[0].rcpt.size(), 2u);
  EXPECT_EQ(mails[0].rcpt[0], marker + "@a.test");
  EXPECT_EQ(TrimSpace(mails[0].rcpt[1]), marker + "@b.test");
  EXPECT_NE(mails[0].data.find("To: \"" + marker + "@a.test\" <" + marker + "@a.test>, \" " + marker), std::string::npos);
  EXPECT_NE(mails[0].data.find("Subject: Your code " + marker), std::string::npos);
  EXPECT_NE(mails[0].data.find("<p>Code 4321</p>"), std::string::npos);
  EXPECT_NE(mails[0].data.find("UE5HQllURVM="), std::string::npos);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 1);

  // A message that is not an e-mail is dropped without harm.
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", "[1,2]"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 1);
}

// A mail whose recipients name a blocked address (the back end's check, given to the runner) is
// not sent, whoever published it, and is taken as handled: it is not offered again. The others go.
TEST(EmailDelivery, AMailToABlockedAddressIsNotSentWhoeverPublishedIt) {
  TemplateDir dir;
  const std::string marker = "m" + RandomID();
  const std::string blocked = marker + "-blocked@a.test";
  std::atomic<int> asked{0};
  auto runner = StartRunner(RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR")), {},
                            [&](std::string_view recipients) {
                              ++asked;
                              return recipients.find(blocked) != std::string_view::npos;
                            });
  auto pub = Publisher();
  struct Case {
    std::string recipient;
    bool sent;
  };
  const std::vector<Case> cases = {
      {blocked, false},
      {marker + "-one@a.test, " + blocked, false},
      {marker + "-two@a.test", true},
  };
  for (const auto& c : cases) {
    model::Email e;
    e.Subject = "Report " + marker;
    e.Body = "text " + marker;
    e.Recipient = c.recipient;
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  }
  ASSERT_TRUE(WaitFor(15s, [&] { return !SinkMails(marker).empty(); }));
  std::this_thread::sleep_for(1500ms);
  auto mails = SinkMails(marker);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt, std::vector<std::string>{marker + "-two@a.test"});
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 1);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"error"}), 0);
  // Each was asked about once: the dropped ones were not offered again.
  EXPECT_EQ(asked.load(), 3);
}

// The same message handed to the job runner again after it was sent, as a queue server killed
// before it kept the acknowledgement does: the mail goes once. The same mail asked for by another
// request goes again.
TEST(EmailDelivery, AMailHandedAgainAfterItWasSentGoesOnce) {
  TemplateDir dir;
  auto runner = StartRunner(RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR")));
  auto pub = Publisher();
  const std::string marker = "m" + RandomID();
  model::Email e;
  e.Subject = "Welcome " + marker;
  e.Body = "text " + marker;
  e.Recipient = marker + "@a.test";
  const std::string body = json::Marshal(e);
  const auto asked = [](std::string id) {
    return Context().WithValue(std::string(zc::commonutil::kXRequestIDKey), std::move(id));
  };
  ASSERT_FALSE(pub->PublishEventJSON(asked("req-1"), "reroz.notification.email", body));
  ASSERT_TRUE(WaitFor(15s, [&] { return SinkMails(marker).size() == 1; }));
  ASSERT_FALSE(pub->PublishEventJSON(asked("req-1"), "reroz.notification.email", body));
  ASSERT_FALSE(pub->PublishEventJSON(asked("req-2"), "reroz.notification.email", body));
  ASSERT_TRUE(WaitFor(15s, [&] { return SinkMails(marker).size() >= 2; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(SinkMails(marker).size(), 2u);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 2);
}

// A server that takes the connection and says it is busy (421) is a server away for now: the
// message is tried again. One that refuses the sender (550) fails the delivery, logged and
// counted, and the message is offered again after the queue's delay (up to five deliveries in
// all, as for any failing handler). A mail over the global rate limit is dropped at once: it is
// counted and never offered again.
TEST(EmailDelivery, AFailedDeliveryIsOfferedAgainAndOneOverTheLimitIsDropped) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread refuser([&] {
    while (!stop) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ++accepted;
      const char* busy = "421 busy\r\n";
      (void)::write(c, busy, std::strlen(busy));
      ::close(c);
    }
  });
  TemplateDir dir;
  auto runner = StartRunner(RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(port)));
  auto pub = Publisher();
  model::Email e;
  e.Subject = "refused";
  e.Body = "x";
  e.Recipient = "r@x.test";
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  EXPECT_TRUE(testing::Eventually([&] { return accepted.load() >= 2; })) << "the busy server was not tried again";
  runner = {};  // stops offering before the busy server goes
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  refuser.join();

  const std::string marker = RandomID();
  auto cfg = RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR"));
  cfg.Email.From = "refuse-" + marker + "@zarnex.test";
  // A consumer of its own: the mail the busy server put off waits in the first one, to be offered
  // again ten seconds after its second delivery, and would be refused here too.
  cfg.App.AppName = "jobrunner-refused-" + marker;
  auto refused = StartRunner(cfg);
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  ASSERT_TRUE(testing::Eventually([&] { return refused.registry->Value("emails_sent_total", {"error"}) == 1; }));
  // The queue's first redelivery delay is 5 s.
  EXPECT_TRUE(testing::Eventually([&] { return refused.registry->Value("emails_sent_total", {"error"}) >= 2; }))
      << "the refused mail was not offered again";
  EXPECT_EQ(SinkEvents(marker), (std::vector<std::string>{"refused", "refused"}));
  refused = {};

  // A limit of one mail, kept in a Redis of the case's own (the limiter's key is one for all).
  zc::testing::RedisServer redis;
  ASSERT_TRUE(redis.Start());
  const std::string limited_marker = RandomID();
  auto limited_cfg = RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR"));
  limited_cfg.RateLimit.RedisAddr = redis.Addr();
  // A consumer of its own: the refused mail's later deliveries go on to the one named before.
  limited_cfg.App.AppName = "jobrunner-limited-" + limited_marker;
  limited_cfg.RateLimit.EmailRateBurstGlobal = 1;
  limited_cfg.RateLimit.EmailRateLimitGlobal = 0.001;
  auto limited = StartRunner(limited_cfg);
  for (int i = 0; i < 2; ++i) {
    model::Email m;
    m.Subject = "limited " + limited_marker + " " + std::to_string(i);
    m.Body = "x";
    m.Recipient = limited_marker + "@x.test";
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(m)));
  }
  ASSERT_TRUE(testing::Eventually([&] {
    return limited.registry->Value("emails_not_sent_over_global_rate_limit_total") == 1 && SinkMails(limited_marker).size() == 1;
  }, testing::kPatience, 50ms)) << "one mail sent and one over the limit";
  std::this_thread::sleep_for(6s);  // past the queue's first redelivery delay
  EXPECT_EQ(limited.registry->Value("emails_not_sent_over_global_rate_limit_total"), 1) << "the mail over the limit came again";
  EXPECT_EQ(SinkMails(limited_marker).size(), 1u);
}

// What a failed exchange says: a server away (nothing listening, a connection closed without an
// answer or in the middle of its TLS handshake, a 4xx reply) marks the failure unavailable, so the mail may go again later; a refusal for
// good (5xx) and a message that cannot be sent do not.
TEST(EmailParts, AServerAwayIsToldFromARefusal) {
  const std::string addr = testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  const std::string host = addr.substr(0, addr.find(':'));
  const int port = std::stoi(addr.substr(addr.find(':') + 1));
  struct Case {
    std::string name;
    int port;
    std::string from_prefix;
    bool away;
  };
  ScriptedSMTP breaker({.broken_handshakes = 1 << 20});
  const std::vector<Case> cases = {
      {"nothing listens", RefusingPort(), "", true},
      {"closed without an answer", port, "drop-once-", true},
      {"closed in the TLS handshake", breaker.Port(), "", true},
      {"451 try again later", port, "busy-once-", true},
      {"550 refused", port, "refuse-", false},
  };
  for (const auto& c : cases) {
    const std::string marker = RandomID();
    smtp::Message m{.host = host, .port = c.port, .from = c.from_prefix + marker + "@zarnex.test",
                    .to = {marker + "@a.test"}, .data = "Subject: " + marker + "\r\n\r\nx\r\n"};
    Error err = smtp::Send(m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(Is(err, ErrUnavailable()), c.away) << c.name << ": " << err.Message();
    if (c.away && c.port == port) {
      EXPECT_FALSE(smtp::Send(m)) << c.name << ": the second exchange is served";
      EXPECT_EQ(SinkMails(marker).size(), 1u) << c.name;
    }
  }
  Error bad = smtp::Send({.host = host, .port = port, .from = "a@x.test", .to = {"b@x.test\r\nRCPT TO:<c@x.test>"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(Is(bad, ErrUnavailable()));
  // A port setting beyond the port numbers is refused as it stands, never cut down to the sink's
  // port in its low bits; nothing is sent.
  const std::string marker = RandomID();
  Error wide = smtp::Send({.host = host, .port = (int64_t{1} << 32) + port, .from = marker + "@zarnex.test",
                           .to = {marker + "@a.test"}, .data = "Subject: " + marker + "\r\n\r\nx\r\n"});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide.Message(), fmt::format("smtp: invalid port {}", (int64_t{1} << 32) + port));
  EXPECT_FALSE(Is(wide, ErrUnavailable()));
  // A password holding a NUL (one decrypted with the wrong key, say) would be cut short on its
  // way to the server: refused as it stands, before any connection.
  Error nul = smtp::Send({.host = host, .port = port, .username = "u@zarnex.test",
                          .password = std::string("pass\0word", 9), .from = marker + "@zarnex.test",
                          .to = {marker + "@a.test"}, .data = "Subject: " + marker + "\r\n\r\nx\r\n"});
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul.Message(), "smtp: the password holds a NUL byte");
  EXPECT_FALSE(Is(nul, ErrUnavailable()));
  EXPECT_TRUE(SinkMails(marker).empty());
}

// The answer to the end of a mail's data may take longer than the others (data_reply_timeout):
// the server has the whole mail then and delivers or scans it first, and a client that gave up
// would send it again. Up to the end of the data the exchange keeps its own limit: a server that
// falls silent before is given up on in three times the timeout, not in the long wait.
TEST(EmailParts, TheAnswerToTheDataIsWaitedForLonger) {
  ScriptedSMTP slow({.data_reply_delay = 5s});
  ScriptedSMTP mute({.mute = true});
  const std::string marker = RandomID();
  smtp::Message m{.host = "127.0.0.1", .port = slow.Port(), .from = "noreply@zarnex.test", .to = {marker + "@a.test"},
                  .data = "Subject: " + marker + "\r\n\r\nx\r\n", .timeout = 2s, .data_reply_timeout = 60s};
  Error err = smtp::Send(m);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(slow.Taken(marker), 1u);
  // Without the longer wait the late answer is not waited for (the server has the mail all the same).
  m.data_reply_timeout = 0s;
  err = smtp::Send(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrUnavailable())) << err.Message();
  m.port = mute.Port();
  m.data_reply_timeout = std::chrono::minutes(10);
  err = smtp::Send(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrUnavailable())) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("the message was not sent within 6 s (")) << err.Message();
}

// A password recovery's mail to the marker's address, queued as the back end queues it.
Error PublishRecoveryMail(zc::queue::Queue& pub, const std::string& marker) {
  model::Email e;
  e.Subject = "recovery " + marker;
  e.Body = "your link";
  e.Recipient = marker + "@x.test";
  return pub.PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e));
}

// A mail that the SMTP server puts off (451 once, or the connection closed without an answer once)
// stays on the queue and reaches the sink once the server takes it, exactly once.
TEST(EmailDelivery, AMailTheServerPutsOffIsSentWhenItIsTaken) {
  TemplateDir dir;
  auto pub = Publisher();
  for (const auto& [prefix, event] : std::vector<std::pair<std::string, std::string>>{
           {"busy-once-", "deferred"}, {"drop-once-", "dropped"}}) {
    const std::string marker = RandomID();
    auto cfg = RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR"));
    cfg.Email.From = prefix + marker + "@zarnex.test";
    auto runner = StartRunner(cfg);
    ASSERT_FALSE(PublishRecoveryMail(*pub, marker));
    ASSERT_TRUE(testing::Eventually([&] { return !SinkMails(marker).empty(); })) << prefix << ": the mail never came";
    ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"ok"}) == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(SinkMails(marker).size(), 1u) << prefix;
    EXPECT_EQ(SinkEvents(marker), std::vector<std::string>{event}) << prefix;
    EXPECT_EQ(runner.registry->Value("emails_sent_total", {"error"}), 1) << prefix;
  }
}

// A mail whose first delivery the SMTP server put off is still sent when the runner's consumer is
// deleted on nats-server before the mail is offered again (an operator's slip): the runner makes
// the consumer again, and the mail goes once its delay is over, exactly once.
TEST(EmailDelivery, AMailPutOffIsSentAfterItsConsumerWasDeleted) {
  TemplateDir dir;
  auto pub = Publisher();
  const std::string marker = RandomID();
  auto cfg = RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR"));
  cfg.Email.From = "busy-once-" + marker + "@zarnex.test";
  // A consumer of its own, deleted under it.
  cfg.App.AppName = "jobrunner-deleted-" + marker;
  auto runner = StartRunner(cfg);
  ASSERT_FALSE(PublishRecoveryMail(*pub, marker));
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"error"}) == 1; }));
  ASSERT_EQ(SinkEvents(marker), std::vector<std::string>{"deferred"});

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, testing::OwnNatsURL().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const std::string stream = zc::queue::jetstream::PurifyStreamName(zc::queue::jetstream::StreamSubject("reroz.notification.email"));
  const std::string consumer = zc::queue::jetstream::ConsumerBaseName(cfg.App.AppName, "reroz.notification.email");
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // nats-server now and then answers a deletion "general stream failure" (10051): asked again.
  natsStatus deleted = NATS_ERR;
  for (int i = 0; i < 10 && deleted != NATS_OK; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    deleted = js_DeleteConsumer(js, stream.c_str(), consumer.c_str(), nullptr, &jerr);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  ASSERT_EQ(deleted, NATS_OK) << jerr;

  // Made again at once by a pull that waited, or at the runner's next look-up of its consumer.
  ASSERT_TRUE(testing::Eventually([&] { return !SinkMails(marker).empty(); }, 75s)) << "the mail never came";
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"ok"}) == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(SinkMails(marker).size(), 1u);
  EXPECT_EQ(SinkEvents(marker), std::vector<std::string>{"deferred"});
}

// A stand-in of the mail-sending web service, answering each send with the next status of a list
// (the last one once the list is used up).
struct FakeMailjet {
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::string> sends;
  zc::testing::LoopbackServer server{[this](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(mu);
    sends.push_back(r.body);
    const int status = statuses.empty() ? 200 : statuses[std::min(sends.size(), statuses.size()) - 1];
    w.WriteHeader(status);
    (void)w.Write(status == 200 ? R"({"Sent":[{"Email":"a@x.test"}]})" : R"({"ErrorMessage":"no"})");
  }};
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/v3/send"; }
  size_t Sends() {
    std::lock_guard lock(mu);
    return sends.size();
  }
};

config::Config MailjetConfig(const std::string& templates) {
  auto cfg = RunnerConfig(templates, "127.0.0.1:1");
  cfg.Email.Type = "mailjet";
  cfg.Email.MailjetApikey = "key";
  cfg.Email.MailjetSecret = "secret";
  return cfg;
}

// What the mail-sending web service's answers say: the service away (nothing listens), over its
// rate (429) or failing itself (5xx) marks the failure unavailable, so the mail may go later;
// another refusal (400, 401) is the mail's own.
TEST(EmailParts, TheWebServiceAwayIsToldFromARefusal) {
  TemplateDir dir;
  struct Case {
    int status;  // 0: nothing listens
    bool away;
  };
  for (const auto& c : std::vector<Case>{{0, true}, {429, true}, {500, true}, {503, true}, {400, false}, {401, false}}) {
    FakeMailjet mj;
    mj.statuses = {c.status};
    const std::string url = c.status == 0 ? "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/v3/send" : mj.URL();
    auto runner = StartRunner(MailjetConfig(dir.root.string()), {.send_url = url});
    ASSERT_TRUE(runner.email);
    model::Email e;
    e.Subject = "s";
    e.Body = "x";
    e.Recipient = "a@x.test";
    Error err = runner.email->Sender().Send(Context(), e);
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(Is(err, ErrUnavailable()), c.away) << c.status << ": " << err.Message();
  }
}

// A mail that the web service cannot take now (503) stays on the queue and is sent when it can,
// once; one it refuses (400) is offered again after the queue's delay, as any failed delivery.
TEST(EmailDelivery, AMailTheWebServiceCannotTakeNowIsSentWhenItCan) {
  TemplateDir dir;
  auto pub = Publisher();
  for (const auto& [statuses, sends] : std::vector<std::pair<std::vector<int>, size_t>>{{{503, 200}, 2}, {{400}, 2}}) {
    FakeMailjet mj;
    mj.statuses = statuses;
    auto runner = StartRunner(MailjetConfig(dir.root.string()), {.send_url = mj.URL()});
    model::Email e;
    e.Subject = "invite " + RandomID();
    e.Body = "welcome";
    e.Recipient = "a@x.test";
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
    const bool taken = statuses.back() == 200;
    ASSERT_TRUE(testing::Eventually([&] {
      return runner.registry->Value("emails_sent_total", {taken ? "ok" : "error"}) >= 1 && mj.Sends() >= sends;
    }, 15s)) << statuses.front();
    if (taken) {
      std::this_thread::sleep_for(6s);  // past the queue's redelivery delay
      EXPECT_EQ(mj.Sends(), sends) << statuses.front();
    }
    EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), taken ? 1 : 0) << statuses.front();
    runner = {};
  }
}

// An SMTP server that is away when the mail comes (nothing listens on its port): the mail waits on
// the queue, through several failed tries, and goes out once a server listens there.
TEST(EmailDelivery, AMailWaitsForTheServerThatIsAway) {
  TemplateDir dir;
  const int port = FreePort();
  auto runner = StartRunner(RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(port)));
  auto pub = Publisher();
  const std::string marker = RandomID();
  model::Email e;
  e.Subject = "invite " + marker;
  e.Body = "welcome";
  e.Recipient = marker + "@x.test";
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"error"}) >= 2; }))
      << "the mail was not tried again";

  const fs::path maildir = fs::temp_directory_path() / ("jr-sink-" + marker);
  fs::create_directories(maildir);
  auto sink = process::Start({.path = "/usr/bin/python3",
                              .args = {ZC_SOURCE_DIR "/scripts/smtp_sink.py", "--host", "127.0.0.1", "--port",
                                       std::to_string(port), "--maildir", maildir.string()},
                              .capture_stderr = true});
  ASSERT_TRUE(sink) << sink.error().Message();
  EXPECT_TRUE(testing::Eventually([&] { return MailsIn(maildir.string(), marker) >= 1; }))
      << "the mail never reached the server that came back\n" << (*sink)->Stderr();
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"ok"}) == 1; }));
  EXPECT_EQ(MailsIn(maildir.string(), marker), 1u);
  runner = {};
  (void)(*sink)->Kill();
  (*sink)->Wait();
  fs::remove_all(maildir);
}

// A mail whose SMTP server breaks off the TLS handshake of more tries than a failed delivery gets
// (a server starting, stopping, or overloaded) waits on the queue as for a server away, and goes
// once a handshake is not broken off, exactly once.
TEST(EmailDelivery, AMailWaitsThroughTLSHandshakesBrokenOff) {
  TemplateDir dir;
  constexpr int kBroken = 7;  // above the five deliveries of a failed mail
  ScriptedSMTP server({.broken_handshakes = kBroken});
  auto cfg = RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(server.Port()));
  // The job runner's queue with short delays between deliveries, on a consumer of its own.
  cfg.App.AppName = "jobrunner-handshake-" + RandomID();
  auto runner = StartQuickRunner(cfg);
  ASSERT_TRUE(runner.email);
  auto& registry = runner.registry;

  auto pub = Publisher();
  const std::string marker = RandomID();
  ASSERT_FALSE(PublishRecoveryMail(*pub, marker));
  ASSERT_TRUE(testing::Eventually([&] { return server.Taken(marker) == 1; })) << "the mail never came";
  ASSERT_TRUE(testing::Eventually([&] { return registry->Value("emails_sent_total", {"ok"}) == 1; }));
  EXPECT_EQ(registry->Value("emails_sent_total", {"error"}), kBroken);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.Taken(marker), 1u);
}

// A server that takes its time to answer the end of a mail's data (it scans or delivers the mail
// first) has taken the mail: the job runner waits a minute for its answer and sends the mail once,
// never a second copy because the answer came late.
TEST(EmailDelivery, AMailAnsweredLateIsSentOnce) {
  TemplateDir dir;
  ScriptedSMTP server({.data_reply_delay = 35s});  // past the 30 s the other answers may take
  auto runner = StartRunner(RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(server.Port())));
  auto pub = Publisher();
  const std::string marker = RandomID();
  ASSERT_FALSE(PublishRecoveryMail(*pub, marker));
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"ok"}) +
                                                runner.registry->Value("emails_sent_total", {"error"}) >= 1; }, 75s));
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 1);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"error"}), 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.Taken(marker), 1u);
}

// A mail waiting for its SMTP server (nothing listens) is admitted by the global limit once: its
// later tries spend none of it, so that neither it nor the next mail is dropped as over the limit
// because the server was away. A mail over the limit is still dropped at once.
TEST(EmailDelivery, TheTriesOfAMailWaitingForItsServerSpendNoneOfTheLimit) {
  TemplateDir dir;
  const int port = FreePort();
  auto cfg = RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(port));
  cfg.App.AppName = "jobrunner-tries-" + RandomID();
  cfg.RateLimit.EmailRateBurstGlobal = 2;
  cfg.RateLimit.EmailRateLimitGlobal = 0.001;
  auto runner = StartQuickRunner(cfg);
  ASSERT_TRUE(runner.email);
  auto& registry = runner.registry;

  auto pub = Publisher();
  const std::string marker = RandomID();
  ASSERT_FALSE(PublishRecoveryMail(*pub, marker));
  ASSERT_TRUE(testing::Eventually([&] { return registry->Value("emails_sent_total", {"error"}) >= 5; }))
      << "the mail was not tried again";
  EXPECT_EQ(registry->Value("emails_not_sent_over_global_rate_limit_total"), 0);

  const fs::path maildir = fs::temp_directory_path() / ("jr-sink-" + marker);
  fs::create_directories(maildir);
  auto sink = process::Start({.path = "/usr/bin/python3",
                              .args = {ZC_SOURCE_DIR "/scripts/smtp_sink.py", "--host", "127.0.0.1", "--port",
                                       std::to_string(port), "--maildir", maildir.string()},
                              .capture_stderr = true});
  ASSERT_TRUE(sink) << sink.error().Message();
  EXPECT_TRUE(testing::Eventually([&] { return MailsIn(maildir.string(), marker) == 1; }))
      << "the mail never reached the server that came back\n" << (*sink)->Stderr();
  // The second mail takes the limit's second place; the third is over it.
  const std::string next = RandomID(), over = RandomID();
  ASSERT_FALSE(PublishRecoveryMail(*pub, next));
  EXPECT_TRUE(testing::Eventually([&] { return MailsIn(maildir.string(), next) == 1; }));
  ASSERT_FALSE(PublishRecoveryMail(*pub, over));
  EXPECT_TRUE(testing::Eventually([&] { return registry->Value("emails_not_sent_over_global_rate_limit_total") == 1; }));
  EXPECT_EQ(MailsIn(maildir.string(), over), 0u);
  // A mail is counted once its exchange with the server has ended, which may be after the server
  // has put it in its folder (the mails are sent side by side).
  EXPECT_TRUE(testing::Eventually([&] { return registry->Value("emails_sent_total", {"ok"}) == 2; }))
      << registry->Value("emails_sent_total", {"ok"});
  EXPECT_EQ(MailsIn(maildir.string(), next), 1u);
  (void)(*sink)->Kill();
  (*sink)->Wait();
  fs::remove_all(maildir);
}

// More mails than the queue server lets a consumer hold unsettled by default (1,000), each put
// off by its server at every try, hold back none of the mails published after them.
TEST(EmailDelivery, ManyMailsPutOffHoldBackNoneBehindThem) {
  TemplateDir dir;
  ScriptedSMTP server({.busy_recipients = "busy-"});
  auto cfg = RunnerConfig(dir.root.string(), "127.0.0.1:" + std::to_string(server.Port()));
  cfg.App.AppName = "jobrunner-many-" + RandomID();
  cfg.RateLimit.EmailRateBurstGlobal = 100000;
  auto runner = StartRunner(cfg);
  auto pub = Publisher();
  const std::string marker = RandomID();
  constexpr int kPutOff = 1005;
  for (int i = 0; i < kPutOff; ++i) {
    model::Email e;
    e.Subject = "put off " + marker;
    e.Body = "later";
    e.Recipient = "busy-" + std::to_string(i) + "-" + marker + "@x.test";
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  }
  ASSERT_TRUE(testing::Eventually([&] { return runner.registry->Value("emails_sent_total", {"error"}) >= kPutOff; },
                                  120s))
      << "the mails put off were not all tried";
  const std::string next = RandomID();
  ASSERT_FALSE(PublishRecoveryMail(*pub, next));
  EXPECT_TRUE(testing::Eventually([&] { return server.Taken(next) == 1; }, 60s))
      << "a mail behind those put off never went";
  EXPECT_EQ(server.Taken(marker), 0u);
}

TEST(EmailDelivery, TwoRunnersShareTheMessages) {
  TemplateDir dir;
  auto cfg = RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR"));
  auto a = StartRunner(cfg);
  auto b = StartRunner(cfg);
  auto pub = Publisher();
  const std::string marker = "s" + RandomID();
  constexpr int kMails = 30;
  for (int i = 0; i < kMails; ++i) {
    model::Email e;
    e.Subject = "shared " + marker;
    e.Body = "x";
    e.Recipient = fmt::format("{}-{}@x.test", marker, i);
    ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  }
  ASSERT_TRUE(WaitFor(30s, [&] { return SinkMails(marker).size() >= kMails; }));
  std::this_thread::sleep_for(1500ms);
  auto mails = SinkMails(marker);
  std::set<std::string> rcpts;
  for (const auto& m : mails) rcpts.insert(m.rcpt.at(0));
  EXPECT_EQ(mails.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(rcpts.size(), static_cast<size_t>(kMails));
  const double sa = a.registry->Value("emails_sent_total", {"ok"});
  const double sb = b.registry->Value("emails_sent_total", {"ok"});
  EXPECT_EQ(sa + sb, kMails);
}

TEST(JobRunnerConfig, DerivedAndDecryptedValues) {
  auto read = [](std::map<std::string, std::string> vars) { return config::ReadConfigFrom(zc::config::MapLookup(vars)); };
  auto c = read({{"ZARNEXCLOUD_BASE_PATH", "https://cloud.test:8443/x"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->App.ZrpConnectionHost, "cloud.test:8443");
  EXPECT_EQ(c->Email.Type, "nothing");
  EXPECT_EQ(c->Notifications.SendQueueConsumers, 5);
  EXPECT_EQ(c->RateLimit.EmailRateBurstGlobal, 300);
  c = read({{"ZARNEXCLOUD_BASE_PATH", "https://cloud.test"}, {"ZARNEXCLOUD_EMAIL_ZARNEXCLOUD_EMAIL_TYPE", "smtp"}});
  EXPECT_EQ(c->App.ZrpConnectionHost, "cloud.test:443");
  EXPECT_EQ(c->Email.Type, "smtp");
  c = read({{"ZARNEXCLOUD_ZRP_CONNECTION_HOST", "h"},
            {"ZARNEXCLOUD_JOBRUNNER_REDIS_SENTINEL_ADDRS", " a:1 , b:2"}});
  EXPECT_EQ(c->App.ZrpConnectionHost, "h:443");
  EXPECT_EQ(c->App.RedisSentinelHosts.values, (std::vector<std::string>{"a:1", "b:2"}));
  auto bad = read({{"ZARNEXCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", ""}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed read jobrunner config: ")) << bad.error().Message();
  // An encrypted SMTP password is opened; plain text and odd-length hex stay as given.
  const std::string key(64, 'a');
  auto sealed = encryption::AESCFBEncryptToHexTextWithHexKey(key, "s3cret");
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{
           {*sealed, "s3cret"}, {"plain-pass", "plain-pass"}, {"abc", "abc"}}) {
    c = read({{"ZARNEXCLOUD_ENV_ENCRYPT_KEY_HEX", key}, {"ZARNEXCLOUD_SMTP_PASSWORD", given}, {"ZARNEXCLOUD_ZRP_CONNECTION_HOST", "h"}});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Email.SmtpPassword, want);
  }
  EXPECT_EQ(service::HeartBeatStatus("", "h1"), 200);
  EXPECT_EQ(service::HeartBeatStatus("h1", "h1"), 200);
  EXPECT_EQ(service::HeartBeatStatus("h2", "h1"), 400);
}

}  // namespace
}  // namespace zc::jobrunner

namespace zc::jobrunner {
namespace {

// A template line longer than SMTP carries (998 bytes) goes out quoted-printable instead of
// making the mail undeliverable; an attachment's Base64 is cut into lines.
TEST(EmailParts, LongLinesAreQuotedPrintableAndTheSinkTakesTheMail) {
  TemplateDir dir;
  const std::string marker = RandomID();
  Write(dir.root / "en" / "long.html", "<p>" + std::string(3000, 'x') + " {{.Name}}</p>");
  auto composer = sender::EmailBodyComposer::New(dir.root.string(), "Zarnex", "noreply@zarnex.test");
  ASSERT_TRUE(composer) << composer.error().Message();
  model::Email e;
  e.Subject = "long " + marker;
  e.Recipient = marker + "@a.test";
  e.TemplateID = "en/long.html";
  e.VarsPayload = R"({"Name":"Ann=Bee"})";
  e.FileAttachments.push_back(
      {.ContentType = "application/octet-stream", .Base64Content = std::string(4000, 'A'), .FileName = "big.bin"});
  auto msg = (*composer)->Compose(e);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_LE(smtp::LongestLine(*msg), 78u);
  EXPECT_NE(msg->find("Content-Transfer-Encoding: quoted-printable\r\n\r\n<p>xxx"), std::string::npos);
  EXPECT_NE(msg->find("Ann=3DBee</p>"), std::string::npos);
  const std::string addr = testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  ASSERT_FALSE(smtp::Send({.host = addr.substr(0, addr.find(':')),
                           .port = std::stoi(addr.substr(addr.find(':') + 1)),
                           .from = "noreply@zarnex.test",
                           .to = {marker + "@a.test"},
                           .data = *msg}));
  EXPECT_EQ(SinkMails(marker).size(), 1u);
}

// A text part goes as it is only while it is 7-bit text of lines SMTP carries; one with bytes above
// 127 (UTF-8 beyond ASCII, in the plain text or the HTML) is quoted-printable, which reads back
// as the text itself, and the sink takes the mail.
TEST(EmailParts, TextBeyondASCIIIsQuotedPrintable) {
  TemplateDir dir;
  Write(dir.root / "en" / "named.html", "<p>{{.Name}} gave you access</p>");
  auto composer = sender::EmailBodyComposer::New(dir.root.string(), "Zarnex", "noreply@zarnex.test");
  ASSERT_TRUE(composer) << composer.error().Message();
  // The content of the part that follows "Content-Type: TYPE", as a reader decodes it.
  auto part = [](const std::string& msg, std::string_view type, std::string& encoding) -> std::string {
    size_t at = msg.find(std::string("Content-Type: ") + std::string(type));
    if (at == std::string::npos) return "<no part>";
    at = msg.find("Content-Transfer-Encoding: ", at);
    size_t end = msg.find("\r\n", at);
    encoding = msg.substr(at + 27, end - at - 27);
    at = end + 4;
    // The part's last line end, then the boundary's.
    std::string raw = msg.substr(at, msg.find("\r\n\r\n--", at) - at);
    if (encoding != "quoted-printable") return raw;
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '=') {
        out += raw[i];
      } else if (raw.compare(i + 1, 2, "\r\n") == 0) {
        i += 2;
      } else {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
    }
    return out;
  };
  struct Case {
    std::string what, text, encoding;
  };
  const std::vector<Case> cases = {
      {"ASCII", "Ann Bee", "7bit"},
      {"Cyrillic", "Зоя Ёлкина", "quoted-printable"},
      {"Korean", "관리자", "quoted-printable"},
      {"one accented letter", "Zoë", "quoted-printable"},
  };
  const std::string addr = testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marker = RandomID();
    model::Email e;
    e.Subject = "access " + marker;
    e.Recipient = marker + "@a.test";
    e.Body = "Hello " + c.text;
    e.TemplateID = "en/named.html";
    e.VarsPayload = bj::serialize(bj::object{{"Name", c.text}});
    auto msg = (*composer)->Compose(e);
    ASSERT_TRUE(msg) << msg.error().Message();
    std::string encoding;
    EXPECT_EQ(part(*msg, "text/plain", encoding), "Hello " + c.text);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(part(*msg, "text/html", encoding), "<p>" + c.text + " gave you access</p>");
    EXPECT_EQ(encoding, c.encoding);
    if (c.encoding != "7bit") {
      const std::string_view body(*msg);
      EXPECT_TRUE(std::ranges::none_of(body.substr(body.find("MIME-Version")),
                                       [](char ch) { return static_cast<unsigned char>(ch) > 127; }))
          << "the parts hold no byte above 127";
    }
    ASSERT_FALSE(smtp::Send({.host = addr.substr(0, addr.find(':')),
                             .port = std::stoi(addr.substr(addr.find(':') + 1)),
                             .from = "noreply@zarnex.test",
                             .to = {marker + "@a.test"},
                             .data = *msg}));
    EXPECT_EQ(SinkMails(marker).size(), 1u);
  }
}

// The value of header name in a composed message as a reader sees it: its folded lines joined, and
// its encoded words (RFC 2047, B encoding) decoded; a blank between two encoded words is dropped.
std::string HeaderText(const std::string& msg, const std::string& name) {
  size_t at = 0;
  if (!msg.starts_with(name + ": ")) {
    at = msg.find("\n" + name + ": ");
    if (at == std::string::npos) return "<no " + name + " header>";
    ++at;
  }
  at += name.size() + 2;
  std::string raw;
  for (;;) {
    size_t end = msg.find('\n', at);
    std::string line = msg.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    raw += line;
    if (end == std::string::npos || end + 1 >= msg.size() || (msg[end + 1] != ' ' && msg[end + 1] != '\t')) break;
    at = end + 1;  // a folded line: unfolding keeps its blank
  }
  std::string out;
  bool after_word = false;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 10, "=?UTF-8?b?") == 0) {
      size_t end = raw.find("?=", i + 10);
      if (end == std::string::npos) return "<unended encoded word>";
      auto bytes = encryption::Base64Decode(raw.substr(i + 10, end - i - 10));
      if (!bytes) return "<bad encoded word>";
      out.append(bytes->begin(), bytes->end());
      i = end + 2;
      after_word = true;
      continue;
    }
    if (after_word && raw[i] == ' ' && raw.compare(i + 1, 10, "=?UTF-8?b?") == 0) {
      ++i;
      continue;
    }
    after_word = false;
    out += raw[i++];
  }
  return out;
}

// A subject or sender name of any length reaches the reader whole: no header line goes past what
// SMTP carries (998 bytes), and the sink, which refuses longer lines, takes the mail.
TEST(EmailParts, LongSubjectsAndSenderNamesAreFoldedAndTheSinkTakesTheMail) {
  TemplateDir dir;
  std::string cyrillic;
  for (int i = 0; i < 120; ++i) cyrillic += "Тревога ";
  std::string words;
  for (int i = 0; i < 200; ++i) words += "Alarm ";
  const struct {
    std::string name, from_name, subject;
  } cases[] = {
      {"a short subject", "Zarnex", "Alarm Event"},
      {"a short Russian subject", "Zarnex", "Тревожное событие"},
      {"a long subject of words", "Zarnex", words + "end"},
      {"a long subject without a blank", "Zarnex", std::string(1500, 'x')},
      {"a long Russian subject", "Zarnex", cyrillic + "конец"},
      {"a long Russian sender name", cyrillic, "Alarm Event"},
  };
  const std::string addr = testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = RandomID();
    auto composer = sender::EmailBodyComposer::New(dir.root.string(), c.from_name, "noreply@zarnex.test");
    ASSERT_TRUE(composer) << composer.error().Message();
    model::Email e;
    e.Subject = c.subject;
    e.Recipient = marker + "@a.test";
    e.Body = "body";
    auto msg = (*composer)->Compose(e);
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_LE(smtp::LongestLine(*msg), 998u);
    EXPECT_EQ(HeaderText(*msg, "Subject"), c.subject);
    EXPECT_EQ(HeaderText(*msg, "From"), c.from_name + " <noreply@zarnex.test>");
    Error sent = smtp::Send({.host = addr.substr(0, addr.find(':')),
                             .port = std::stoi(addr.substr(addr.find(':') + 1)),
                             .from = "noreply@zarnex.test",
                             .to = {marker + "@a.test"},
                             .data = *msg});
    EXPECT_FALSE(sent) << sent.Message();
    EXPECT_EQ(SinkMails(marker).size(), 1u);
  }
  // Values that fit keep their form.
  auto composer = sender::EmailBodyComposer::New(dir.root.string(), "Zarnex", "noreply@zarnex.test");
  ASSERT_TRUE(composer);
  model::Email e;
  e.Subject = "Alarm Event";
  e.Recipient = "a@a.test";
  auto msg = (*composer)->Compose(e);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("From: Zarnex <noreply@zarnex.test>\nTo: \"a@a.test\" <a@a.test>\nSubject: Alarm Event\n"),
            std::string::npos);

  // Through the queue and a job runner, as a VMS's mail with a long subject goes.
  auto runner = StartRunner(RunnerConfig(dir.root.string(), addr));
  auto pub = Publisher();
  const std::string marker = "q" + RandomID();
  model::Email queued;
  queued.Subject = cyrillic + marker;
  queued.Body = "body";
  queued.Recipient = marker + "@a.test";
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(queued)));
  ASSERT_TRUE(WaitFor(15s, [&] { return !SinkMails(marker).empty(); }));
  auto got = SinkMails(marker);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(HeaderText(got[0].data, "Subject"), queued.Subject);
  EXPECT_EQ(runner.registry->Value("emails_sent_total", {"ok"}), 1);
}

// The mailboxes of an address header as a reader splits it: at the commas outside quoted strings
// (with their backslash escapes) and angle brackets.
size_t Mailboxes(std::string_view header) {
  size_t n = 1;
  bool quoted = false, angle = false;
  for (size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angle = true;
    } else if (c == '>') {
      angle = false;
    } else if (c == ',' && !angle) {
      ++n;
    }
  }
  return quoted || angle ? 0 : n;
}

// A sender name with a comma, a quote or an "@" stays one mailbox in the From header (mail
// services refuse a From of two), and an address that holds quotes stays one in the To header.
TEST(EmailParts, SenderNamesAndAddressesWithCommasOrQuotesStayOneMailbox) {
  TemplateDir dir;
  const struct {
    std::string name, from_name, reads;
  } cases[] = {
      {"plain words", "Zarnex Cloud", "Zarnex Cloud <noreply@zarnex.test>"},
      {"a comma", "Zarnex, Inc.", "\"Zarnex, Inc.\" <noreply@zarnex.test>"},
      {"quotes and a backslash", "The \"Zarnex\" \\ team", "\"The \\\"Zarnex\\\" \\\\ team\" <noreply@zarnex.test>"},
      {"an address of its own", "alerts@other.test <x@y.test>", "\"alerts@other.test <x@y.test>\" <noreply@zarnex.test>"},
      {"Russian", "Зарнекс, ООО", "=?UTF-8?b?0JfQsNGA0L3QtdC60YEsINCe0J7Qng==?= <noreply@zarnex.test>"},
  };
  const std::string addr = testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto composer = sender::EmailBodyComposer::New(dir.root.string(), c.from_name, "noreply@zarnex.test");
    ASSERT_TRUE(composer) << composer.error().Message();
    const std::string marker = RandomID();
    model::Email e;
    e.Subject = "Alarm";
    e.Body = "body";
    e.Recipient = "\"" + marker + " x\"@a.test";
    auto msg = (*composer)->Compose(e);
    ASSERT_TRUE(msg) << msg.error().Message();
    // As it stands in the message: an encoded word is one word there, whatever it holds.
    const std::string from = msg->substr(0, msg->find("\nTo:")).substr(msg->find("From: ") + 6);
    EXPECT_EQ(Mailboxes(from), 1u) << from;
    EXPECT_EQ(from, c.reads);
    const std::string to = HeaderText(*msg, "To");
    EXPECT_EQ(Mailboxes(to), 1u) << to;
    EXPECT_EQ(to, "\"\\\"" + marker + " x\\\"@a.test\" <\"" + marker + " x\"@a.test>");
    Error sent = smtp::Send({.host = addr.substr(0, addr.find(':')),
                             .port = std::stoi(addr.substr(addr.find(':') + 1)),
                             .from = "noreply@zarnex.test",
                             .to = {marker + "@a.test"},
                             .data = *msg});
    EXPECT_FALSE(sent) << sent.Message();
    EXPECT_EQ(SinkMails(marker).size(), 1u);
  }
}

// The href of the first link of html as a browser reads it: the entities the escaper writes
// decoded.
std::string FirstHref(const std::string& html) {
  const size_t at = html.find("href=\"");
  if (at == std::string::npos) return "<no href>";
  std::string raw = html.substr(at + 6, html.find('"', at + 6) - at - 6);
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    bool done = false;
    for (auto [entity, c] : {std::pair{"&amp;", '&'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (raw.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity);
        done = true;
        break;
      }
    }
    if (!done) out += raw[i++];
  }
  return out;
}

// A value written into a link's query stays that one value for whoever opens the link: an
// address's "+" is no blank, and a name's "&" or "=" starts no parameter of its own; in the
// link's path it is the path's, with what a URL cannot hold encoded.
TEST(HTMLTemplate, ValuesInALinksQueryAreTheirOwn) {
  auto t = tmpl::Parse("t", R"(<a href="https://cloud.test/u/{{.V}}/x?email={{.V}}&amp;list=alerts#{{.V}}">go</a>)");
  ASSERT_TRUE(t) << t.error().Message();
  for (const std::string v : {"ann+alerts@example.com", "a b&list=all=1#top", "Облако \"1\" <x>", "100%", "%41"}) {
    SCOPED_TRACE(v);
    std::string out;
    ASSERT_FALSE((*t)->Execute(out, bj::object{{"V", v}}));
    const std::string href = FirstHref(out);
    ASSERT_TRUE(href.starts_with("https://cloud.test/u/")) << href;
    const size_t q = href.find('?'), hash = href.rfind('#');
    ASSERT_NE(q, std::string::npos) << href;
    ASSERT_NE(hash, std::string::npos) << href;
    auto [query, err] = http::ParseQuery(href.substr(q + 1, hash - q - 1));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(query.Get("email"), v) << href;
    EXPECT_EQ(query.Get("list"), "alerts") << href;
    EXPECT_EQ(http::Unescape(href.substr(hash + 1), false).value_or("<bad>"), v) << href;
    // The path keeps the URL characters of the value and encodes the others.
    auto path = http::Unescape(href.substr(21, href.find("/x?") - 21), false);
    EXPECT_EQ(path.value_or("<bad>"), v == "%41" ? "A" : v) << href;
    EXPECT_EQ(out.find_first_of(" <>\"", out.find("href=\"") + 6), out.find("\">go")) << out;
  }
  // A link that is the value as a whole keeps its form.
  auto whole = tmpl::Parse("w", R"(<a href="{{.V}}">go</a>)");
  ASSERT_TRUE(whole);
  std::string out;
  ASSERT_FALSE((*whole)->Execute(out, bj::object{{"V", "https://cloud.test/r?token=a+b&x=1"}}));
  EXPECT_EQ(out, R"(<a href="https://cloud.test/r?token=a+b&amp;x=1">go</a>)");
}

// The same through the queue, a job runner and the SMTP sink: the unsubscribe link of an operator's
// template carries the recipient's address as it is.
TEST(EmailDelivery, AnAddressInALinksQueryReachesTheReaderWhole) {
  TemplateDir dir;
  Write(dir.root / "en" / "unsubscribe.html",
        R"(<p><a href="https://cloud.test/unsubscribe?email={{.Email}}&amp;list=alerts">Unsubscribe</a></p>)");
  auto runner = StartRunner(RunnerConfig(dir.root.string(), testing::RequiredEnv("ZC_TEST_SMTP_ADDR")));
  auto pub = Publisher();
  const std::string marker = "u" + RandomID();
  const std::string address = "ann+" + marker + "&co@a.test";
  model::Email e;
  e.Subject = "Alerts";
  e.Recipient = marker + "@a.test";
  e.TemplateID = "en/unsubscribe.html";
  e.VarsPayload = bj::serialize(bj::object{{"email", address}});
  ASSERT_FALSE(pub->PublishEventJSON(Context(), "reroz.notification.email", json::Marshal(e)));
  ASSERT_TRUE(WaitFor(15s, [&] { return !SinkMails(marker).empty(); }));
  auto mails = SinkMails(marker);
  ASSERT_EQ(mails.size(), 1u);
  const std::string href = FirstHref(mails[0].data);
  ASSERT_TRUE(href.starts_with("https://cloud.test/unsubscribe?")) << mails[0].data;
  auto [query, err] = http::ParseQuery(href.substr(href.find('?') + 1));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(query.Get("email"), address) << href;
  EXPECT_EQ(query.Get("list"), "alerts") << href;
  EXPECT_FALSE(query.Has("co@a.test")) << href;
}

}  // namespace
}  // namespace zc::jobrunner
