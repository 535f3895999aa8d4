// The mail delivery of one firing, with the exporter, the upload and the queue played by
// in-process stand-ins: what is asked of the exporter, the records queued per recipient (subject
// and template by locale, the links, the sign), where each failure stops; and the signs, the
// splitting of recipients and the reading of a sign's text.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/encryption.h"
#include "common/http/router.h"
#include "data/client/delivery.h"
#include "data/queue/client.h"
#include "data/scheduler/delivery.h"
#include "fixture.h"
#include "support/http_server.h"
#include "support/nats_server.h"
#include "support/system.h"
#include "support/stream_bodies.h"

namespace zc::data::scheduler {
namespace {

using testfix::kSecret;

std::string B64(std::string_view s) {
  return encryption::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

struct StubExporter : ExporterClient {
  std::vector<ExportRequest> asked;
  Result<std::string> answer = B64("PK\x03\x04 archive");
  Result<std::string> ExportReports(const ExportRequest& req) override {
    asked.push_back(req);
    return answer;
  }
};
struct StubUploads : ZnClient {
  std::vector<std::string> files;
  Result<std::string> link = std::string("https://cloud.test:8443/api/v1/uploader/file/k1?uploaderSign=s");
  Result<std::string> UploadFile(std::string_view user, std::string_view name, std::string_view bytes) override {
    files.push_back(std::string(user) + "|" + std::string(name) + "|" + std::string(bytes));
    return link;
  }
};
struct StubQueue : QueuePublisher {
  std::vector<std::string> published;
  int fail_at = -1;  // the index of the publish that fails
  Error Close() override { return {}; }
  Error PublishEvent(const Context&, std::string_view json) override {
    if (static_cast<int>(published.size()) == fail_at) return NewError("nats: timeout");
    published.emplace_back(json);
    return {};
  }
};

struct World {
  std::shared_ptr<StubExporter> exporter = std::make_shared<StubExporter>();
  std::shared_ptr<StubUploads> uploads = std::make_shared<StubUploads>();
  std::shared_ptr<StubQueue> queue = std::make_shared<StubQueue>();
  MailJobHandler handler{exporter, queue, uploads, std::string(kSecret)};
};

ScheduledTask TaskWith(std::string payload) {
  ScheduledTask t;
  t.ID = "7c000000-0000-4000-8000-000000000007";
  t.UserID = "u1";
  t.TeamID = "t1";
  t.UserRerozID = "42";
  t.Type = "monitoring";  // plays no part: every list is exported
  t.Timezone = "Europe/Moscow";
  t.Format = "csv";
  t.Payload = std::move(payload);
  return t;
}

// A firing's mails tell of a report already exported and stored, whose run is not made again:
// made while the nats-server is away (stopped, or frozen with its connections open), they are kept
// and reach the stream once it is back, one per recipient, each once, and the firing succeeds as it
// does with the server there.
TEST(ReportDelivery, MailsMadeWhileTheQueueIsAwayArriveOnceItIsBack) {
  zc::testing::NatsServer nats;
  ASSERT_TRUE(nats.Start());
  data::queue::Config qc;
  qc.HostName = "scheduler-away";
  qc.JetStreamURLs = {nats.URL()};
  auto client = qc.NewClient("zd-scheduler", kEmailSubject, false);
  ASSERT_TRUE(client) << client.error().Message();
  auto queue = QueuePublisherOf(std::move(*client));
  MailJobHandler handler{std::make_shared<StubExporter>(), queue, std::make_shared<StubUploads>(), std::string(kSecret)};
  std::vector<std::string> recipients;
  auto fire = [&](const std::string& who) {
    recipients.push_back(who + "@x.test");
    recipients.push_back(who + "@y.test");
    Error err = handler.Handle(
        TaskWith(fmt::format(R"({{"reports_ids":["r1"],"recipient":"{0}@x.test,{0}@y.test","locale":"en"}})", who)), "vendor");
    EXPECT_FALSE(err) << err.Message();
  };
  // With the server there, as on a server that ran before: the stream is made.
  fire("up");

  const auto outages = zc::testing::StopAndFreeze(nats);
  for (const auto& away : outages) {
    SCOPED_TRACE(away.how);
    away.leave();
    fire(away.how);
    away.back();
    // Each outage on its own: what was kept is with the server before the next.
    ASSERT_EQ(zc::testing::StreamBodies(nats.URL(), kEmailSubject, recipients.size()).size(), recipients.size());
  }

  auto mails = zc::testing::StreamBodies(nats.URL(), kEmailSubject, recipients.size());
  std::vector<std::string> got;
  for (const auto& m : mails) got.emplace_back(boost::json::parse(m).as_object()["Recipient"].as_string());
  EXPECT_EQ(got, recipients);
  EXPECT_FALSE(queue->Close());
}

TEST(ReportDelivery, OneRecordPerRecipientWithItsOwnSignAndLinks) {
  World w;
  auto task = TaskWith(R"({"reports_ids":["r1"],"dashboards_ids":["d1","d2"],"monitoring_ids":["m1"],)"
                       R"("recipient":" a@x.test ,, B@y.test\t,","locale":"ru"})");
  ASSERT_FALSE(w.handler.Handle(task, "vendor"));
  ASSERT_EQ(w.exporter->asked.size(), 1u);
  const auto& req = w.exporter->asked[0];
  EXPECT_EQ(req.UserID, "u1");
  EXPECT_EQ(req.UserRerozID, "42");
  EXPECT_EQ(req.TeamID, "t1");
  EXPECT_EQ(req.Timezone, "Europe/Moscow");
  EXPECT_EQ(req.Format, "csv");
  EXPECT_EQ(req.Locale, "ru");
  EXPECT_EQ(req.ReportsIDs, std::vector<std::string>{"r1"});
  EXPECT_EQ(req.DashboardsIDs, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(req.MonitoringIDs, std::vector<std::string>{"m1"});
  EXPECT_EQ(w.uploads->files, std::vector<std::string>{"42|exported.zip|PK\x03\x04 archive"});

  ASSERT_EQ(w.queue->published.size(), 2u);
  std::vector<std::string> signs;
  const char* want[] = {"a@x.test", "B@y.test"};
  for (size_t i = 0; i < 2; ++i) {
    auto v = boost::json::parse(w.queue->published[i]).as_object();
    // The record's keys, in order.
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"Recipient", "FileAttachments", "Body", "Subject", "TemplateID", "VarsPayload"}));
    EXPECT_EQ(v["Recipient"].as_string(), want[i]);
    EXPECT_TRUE(v["FileAttachments"].is_null());
    EXPECT_EQ(v["Body"].as_string(), "");
    EXPECT_EQ(v["Subject"].as_string(), "Создан файл отчета");
    EXPECT_EQ(v["TemplateID"].as_string(), "ru/file-download.html");
    auto vars = boost::json::parse(v["VarsPayload"].as_string()).as_object();
    EXPECT_EQ(vars["confirm_link"].as_string(), "https://cloud.test:8443/api/v1/uploader/file/k1?uploaderSign=s");
    const std::string unsub(vars["unsubscribe_link"].as_string());
    const std::string prefix = "https://cloud.test:8443/api/v1/zd-scheduler/tasks/unsubscribe?sign=";
    ASSERT_TRUE(unsub.starts_with(prefix)) << unsub;
    const std::string sign = unsub.substr(prefix.size());
    signs.push_back(sign);
    auto plain = DecryptAESGCM(kSecret, sign);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, task.ID + ":" + want[i]);
  }
  EXPECT_NE(signs[0], signs[1]);
}

TEST(ReportDelivery, SubjectAndTemplateByLocale) {
  struct Case {
    const char* locale;
    const char* subject;
    const char* template_id;
  };
  const Case cases[] = {
      {"ru", "Создан файл отчета", "ru/file-download.html"},
      {"", "Report file created", "en/file-download.html"},
      {"en", "Report file created", "en/file-download.html"},
      {"de", "Report file created", "de/file-download.html"},
  };
  for (const auto& c : cases) {
    World w;
    ASSERT_FALSE(w.handler.Handle(TaskWith(fmt::format(R"({{"recipient":"a@x","locale":"{}"}})", c.locale)), ""));
    ASSERT_EQ(w.queue->published.size(), 1u) << c.locale;
    auto v = boost::json::parse(w.queue->published[0]).as_object();
    EXPECT_EQ(v["Subject"].as_string(), c.subject) << c.locale;
    EXPECT_EQ(v["TemplateID"].as_string(), c.template_id) << c.locale;
  }
}

// The variables are written by a JSON encoder: a link holding a quote or a backslash still makes
// a text the mail consumer reads.
TEST(ReportDelivery, TemplateVariablesStayJSONWhateverTheLink) {
  World w;
  w.uploads->link = std::string(R"(http://cloud.test/api/v1/uploader/file/a"b\c?uploaderSign=s)");
  ASSERT_FALSE(w.handler.Handle(TaskWith(R"({"recipient":"a@x"})"), ""));
  ASSERT_EQ(w.queue->published.size(), 1u);
  auto v = boost::json::parse(w.queue->published[0]).as_object();
  auto vars = boost::json::parse(v["VarsPayload"].as_string()).as_object();
  EXPECT_EQ(vars["confirm_link"].as_string(), R"(http://cloud.test/api/v1/uploader/file/a"b\c?uploaderSign=s)");
  EXPECT_TRUE(std::string(vars["unsubscribe_link"].as_string()).starts_with("http://cloud.test/api/v1/zd-scheduler/"));
}

TEST(ReportDelivery, EachFailureEndsTheDeliveryWhereItStands) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    const char* error;      // the start of the failure
    size_t uploads;         // files uploaded
    size_t published;       // records queued
  };
  const Case cases[] = {
      {"payload", [](World&) {}, "failed to unmarshal task payload:", 0, 0},
      {"export", [](World& w) { w.exporter->answer = Fail(NewError("exporter down")); },
       "failed to export reports: exporter down", 0, 0},
      {"base64", [](World& w) { w.exporter->answer = std::string("not base64!"); },
       "failed to decode reports archive from base64:", 0, 0},
      {"no archive", [](World& w) { w.exporter->answer = std::string(); },
       "failed to decode reports archive from base64: the exporter answered no archive", 0, 0},
      {"upload", [](World& w) { w.uploads->link = Fail(NewError("upload file: 500")); },
       "failed to upload file to storage: upload file: 500", 1, 0},
      {"link", [](World& w) { w.uploads->link = std::string("no-scheme"); }, "failed to parse download URL:", 1, 0},
      {"publish", [](World& w) { w.queue->fail_at = 1; }, "failed to publish mail task event: nats: timeout", 1, 1},
  };
  for (const auto& c : cases) {
    World w;
    c.arrange(w);
    auto task = TaskWith(std::string(c.name) == "payload" ? R"({"recipient":5})" : R"({"recipient":"a@x,b@x,c@x"})");
    auto err = w.handler.Handle(task, "");
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
    EXPECT_EQ(w.uploads->files.size(), c.uploads) << c.name;
    EXPECT_EQ(w.queue->published.size(), c.published) << c.name;
  }
  // No recipient: the archive is still made and stored, nothing is queued.
  World w;
  ASSERT_FALSE(w.handler.Handle(TaskWith(R"({"reports_ids":["r"]})"), ""));
  EXPECT_EQ(w.uploads->files.size(), 1u);
  EXPECT_TRUE(w.queue->published.empty());
}

// The cloud's upload route played on loopback: each request counted; the first `busy` answered
// with `busy_status`, the others stored with the file key "k<n>".
class UploadRoute {
 public:
  UploadRoute(int busy = 0, int busy_status = 502) : busy_(busy), busy_status_(busy_status) {}
  http::Router Router() {
    http::Router r;
    r.POST("/zc/v1/uploader/uploadReport", [this](http::ResponseWriter& w, http::Request&) {
      const int n = ++calls_;
      w.Header().Set("Content-Type", "application/json");
      if (n <= busy_) {
        w.WriteHeader(busy_status_);
        (void)w.Write(busy_status_ == 400 ? R"({"description":"fileSize","key":"fileSize"})" : "<html>busy</html>");
        return;
      }
      (void)w.Write(fmt::format(R"({{"result":"Ok","statusCode":200,"fileKey":"k{}","userId":42}})", n));
    });
    return r;
  }
  int Calls() const { return calls_; }

 private:
  int busy_, busy_status_;
  std::atomic<int> calls_{0};
};

// A firing whose report reaches the upload while the cloud restarts (nothing listens on its port
// for a moment, or the proxy before it answers 502 or 503) is stored once the cloud is back, and
// its mail goes; a refusal of the cloud's own is not asked again and ends the firing at once.
TEST(ReportDelivery, AnUploadWhileTheCloudRestartsIsStoredOnceItIsBack) {
  struct Case {
    const char* name;
    int busy, busy_status;
    int listen_after_ms;  // nothing listens on the port until then
    bool delivered;
    int calls;
  };
  const Case cases[] = {
      {"nothing listens for 1.5 s", 0, 0, 1500, true, 1},
      {"the proxy answers 502 twice", 2, 502, 0, true, 3},
      {"the proxy answers 503 once", 1, 503, 0, true, 2},
      {"the cloud refuses the request", 1, 400, 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadRoute route(c.busy, c.busy_status);
    const int port = zc::testing::FreeLoopbackPort();
    client::ReportUploadClient::Options uo;
    uo.away_limit = std::chrono::seconds(10);
    auto uploads = client::ReportUploadClient::New("http://127.0.0.1:" + std::to_string(port), "https://cloud.test",
                                                   "sign-secret", uo);
    ASSERT_TRUE(uploads) << uploads.error().Message();
    auto queue = std::make_shared<StubQueue>();
    MailJobHandler handler{std::make_shared<StubExporter>(), queue, *uploads, std::string(kSecret)};

    http::ServerOptions so;
    so.addr = "127.0.0.1:" + std::to_string(port);
    http::Server server(route.Router(), so);
    std::atomic<bool> listening{false};
    if (c.listen_after_ms == 0) {
      ASSERT_FALSE(server.Listen());
      listening = true;
    }
    std::thread serving([&] {
      if (!listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.listen_after_ms));
        EXPECT_FALSE(server.Listen());
        listening = true;
      }
      (void)server.Serve();
    });
    Error err = handler.Handle(TaskWith(R"({"reports_ids":["r1"],"recipient":"a@x.test"})"), "");
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.Close();
    serving.join();
    EXPECT_EQ(!err, c.delivered) << err.Message();
    EXPECT_EQ(queue->published.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(route.Calls(), c.calls);
    if (c.delivered && !queue->published.empty()) {
      EXPECT_NE(queue->published[0].find("/api/v1/uploader/file/k" + std::to_string(c.calls)), std::string::npos)
          << queue->published[0];
    }
  }
}

// The exporter played on loopback: each export counted; the first `busy` answered with
// `busy_status` (a proxy's page before the exporter, or a refusal of the exporter's own), the
// others with the archive.
class ExportRoute {
 public:
  ExportRoute(int busy, int busy_status) : busy_(busy), busy_status_(busy_status) {}
  http::Router Router() {
    http::Router r;
    r.POST("/api/v1/zd-exporter/export", [this](http::ResponseWriter& w, http::Request&) {
      const int n = ++calls_;
      if (n <= busy_) {
        w.Header().Set("Content-Type", busy_status_ == 500 ? "application/json" : "text/html");
        w.WriteHeader(busy_status_);
        (void)w.Write(busy_status_ == 500 ? R"({"err":"report 7 has no template"})" : "<html>busy</html>");
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(B64("PK\x03\x04 export " + std::to_string(n)));
    });
    return r;
  }
  int Calls() const { return calls_; }

 private:
  int busy_, busy_status_;
  std::atomic<int> calls_{0};
};

// A firing that meets the exporter restarting (nothing listens on its port for a moment, or the
// proxy before it answers 502, 503 or 504) has its report exported once the exporter is back, and
// its mail goes; a refusal of the exporter's own (a 4xx, its 500 record) is not asked again and
// ends the firing at once, as an exporter still away when the patience ends does.
TEST(ReportDelivery, AnExportWhileTheExporterRestartsIsMadeOnceItIsBack) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int busy, busy_status;
    int listen_after_ms;  // nothing listens on the port until then
    std::chrono::milliseconds patience;
    bool delivered;
    int calls;
  };
  const Case cases[] = {
      {"nothing listens for 1.5 s", 0, 0, 1500, 10s, true, 1},
      {"the proxy answers 502 twice", 2, 502, 0, 10s, true, 3},
      {"the proxy answers 503 once", 1, 503, 0, 10s, true, 2},
      {"the proxy answers 504 once", 1, 504, 0, 10s, true, 2},
      {"the exporter refuses the request", 1, 400, 0, 10s, false, 1},
      {"the exporter says why it cannot", 1, 500, 0, 10s, false, 1},
      {"the proxy answers 503 beyond the patience", 100, 503, 0, 1s, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRoute route(c.busy, c.busy_status);
    const int port = zc::testing::FreeLoopbackPort();
    auto exporter = client::ExporterRestClient::New("http://127.0.0.1:" + std::to_string(port) + "/api/v1/zd-exporter",
                                                    std::chrono::seconds(10), {}, client::kMaxArchiveTextBytes,
                                                    c.patience);
    ASSERT_TRUE(exporter) << exporter.error().Message();
    World w;
    MailJobHandler handler{*exporter, w.queue, w.uploads, std::string(kSecret)};

    http::ServerOptions so;
    so.addr = "127.0.0.1:" + std::to_string(port);
    http::Server server(route.Router(), so);
    std::atomic<bool> listening{false};
    if (c.listen_after_ms == 0) {
      ASSERT_FALSE(server.Listen());
      listening = true;
    }
    std::thread serving([&] {
      if (!listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.listen_after_ms));
        EXPECT_FALSE(server.Listen());
        listening = true;
      }
      (void)server.Serve();
    });
    Error err = handler.Handle(TaskWith(R"({"reports_ids":["r1"],"recipient":"a@x.test"})"), "");
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.Close();
    serving.join();
    EXPECT_EQ(!err, c.delivered) << err.Message();
    EXPECT_EQ(route.Calls(), c.calls);
    if (c.delivered) {
      EXPECT_EQ(w.uploads->files,
                std::vector<std::string>{"42|exported.zip|PK\x03\x04 export " + std::to_string(c.calls)});
      EXPECT_EQ(w.queue->published.size(), 1u);
    } else {
      EXPECT_TRUE(err.Message().starts_with("failed to export reports: export reports: ")) << err.Message();
      EXPECT_NE(err.Message().find(std::to_string(c.busy_status)), std::string::npos) << err.Message();
      EXPECT_TRUE(w.uploads->files.empty());
      EXPECT_TRUE(w.queue->published.empty());
    }
  }
}

// The exporter is a peer outside the system: the Base64 text of its archive may come broken into
// lines (as MIME and many encoders write it, every 76 characters) or end with a line feed, bare or
// inside the JSON string it is answered as. The line breaks are not the archive's: it is stored
// whole and mailed as any other.
TEST(ReportDelivery, AnArchiveTextBrokenIntoLinesIsStoredWhole) {
  std::string archive = "PK\x03\x04";
  for (int i = 0; i < 40; ++i) archive += fmt::format("report row {} of the export;", i);
  const std::string text = B64(archive);
  ASSERT_GT(text.size(), 152u);
  auto lines = [&](std::string_view eol) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + std::string(eol);
    return out;
  };
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"a line feed at the end", "text/plain", text + "\n"},
      {"lines of 76 with CR LF", "text/plain", lines("\r\n")},
      {"lines of 76 with LF", "text/plain", lines("\n")},
      {"a JSON string with line feeds", "application/json", boost::json::serialize(boost::json::value(lines("\n")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Router r;
    r.POST("/api/v1/zd-exporter/export", [&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", c.content_type);
      (void)w.Write(c.body);
    });
    zc::testing::LoopbackServer exporter(r);
    auto client = client::ExporterRestClient::New(
        "http://127.0.0.1:" + std::to_string(exporter.port()) + "/api/v1/zd-exporter", std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().Message();
    World w;
    MailJobHandler handler{*client, w.queue, w.uploads, std::string(kSecret)};
    Error err = handler.Handle(TaskWith(R"({"reports_ids":["r1"],"recipient":"a@x.test"})"), "");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(w.uploads->files, std::vector<std::string>{"42|exported.zip|" + archive});
    EXPECT_EQ(w.queue->published.size(), 1u);
  }
  // Anything else outside the alphabet still ends the delivery, and nothing is stored.
  for (const std::string bad : {text + " ", text.substr(0, 40) + "\t" + text.substr(40), text.substr(0, 40) + "\n!" + text.substr(40)}) {
    World w;
    w.exporter->answer = bad;
    Error err = w.handler.Handle(TaskWith(R"({"recipient":"a@x.test"})"), "");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to decode reports archive from base64:")) << err.Message();
    EXPECT_TRUE(w.uploads->files.empty());
  }
}

// An exporter that refuses says why in its 500 record ({"err": ...}): the delivery's failure, which
// the scheduler logs, carries it, named by the operation; a status the exporter does not declare is
// the operation's generic error. Nothing is stored or mailed.
TEST(ReportDelivery, AnExportersRefusalIsToldInItsOwnWords) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {500, "application/json", R"({"err":"report 7 has no template"})",
       R"(failed to export reports: export reports: [POST /export][500] exportReportsInternalServerError {"err":"report 7 has no template"})"},
      {500, "application/json", "",
       "failed to export reports: export reports: [POST /export][500] exportReportsInternalServerError {}"},
      {500, "application/json", R"({"err":"","other":1})",
       "failed to export reports: export reports: [POST /export][500] exportReportsInternalServerError {}"},
      // A 500 page of a proxy before the exporter is no record: still named by its status.
      {500, "text/html", "<html><body>500 Internal Server Error</body></html>",
       "failed to export reports: export reports: [POST /export][500] exportReportsInternalServerError {}"},
      {404, "text/plain", "404 page not found",
       "failed to export reports: export reports: [POST /export] exportReports (status 404): {}"},
      {503, "text/html", "<html>busy</html>",
       "failed to export reports: export reports: [POST /export] exportReports (status 503): {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    http::Router r;
    r.POST("/api/v1/zd-exporter/export", [&](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", c.content_type);
      w.WriteHeader(c.status);
      (void)w.Write(c.body);
    });
    zc::testing::LoopbackServer exporter(r);
    // The 503 is asked again for a second, then told as the others are.
    auto client = client::ExporterRestClient::New(
        "http://127.0.0.1:" + std::to_string(exporter.port()) + "/api/v1/zd-exporter", std::chrono::seconds(10), {},
        client::kMaxArchiveTextBytes, std::chrono::seconds(1));
    ASSERT_TRUE(client) << client.error().Message();
    World w;
    MailJobHandler handler{*client, w.queue, w.uploads, std::string(kSecret)};
    Error err = handler.Handle(TaskWith(R"({"reports_ids":["r1"],"recipient":"a@x.test"})"), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(w.uploads->files.empty());
    EXPECT_TRUE(w.queue->published.empty());
  }
}

// Addresses pasted from a document or a web page come with its blanks: no-break spaces, an
// ideographic space, an em space, a next-line mark. They are trimmed as spaces and tabs are, so the
// mail goes to the address itself and its sign names it so (as the unsubscribe matches it).
TEST(ReportDelivery, AddressesPastedWithUnicodeBlanksAreTrimmed) {
  EXPECT_EQ(SplitAndTrimEmails("\u00a0a@x.test\u00a0,\u3000b@x.test\u2003, \u0085c@x.test\u202f,\u00a0\u2009"),
            (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
  // Inside an address a blank stays: only the ends are trimmed.
  EXPECT_EQ(SplitAndTrimEmails("a\u00a0b@x.test"), std::vector<std::string>{"a\u00a0b@x.test"});
  // Bytes that are no UTF-8 are no blanks.
  EXPECT_EQ(SplitAndTrimEmails("\xa0" "a@x.test\xc2"), std::vector<std::string>{"\xa0" "a@x.test\xc2"});

  World w;
  ASSERT_FALSE(w.handler.Handle(TaskWith(R"({"recipient":"\u00a0a@x.test\u00a0,\u3000b@x.test"})"), ""));
  ASSERT_EQ(w.queue->published.size(), 2u);
  const char* want[] = {"a@x.test", "b@x.test"};
  for (size_t i = 0; i < 2; ++i) {
    auto v = boost::json::parse(w.queue->published[i]).as_object();
    EXPECT_EQ(v["Recipient"].as_string(), want[i]);
    auto vars = boost::json::parse(v["VarsPayload"].as_string()).as_object();
    const std::string link(vars["unsubscribe_link"].as_string());
    auto plain = DecryptAESGCM(kSecret, link.substr(link.find("sign=") + 5));
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, "7c000000-0000-4000-8000-000000000007:" + std::string(want[i]));
  }
}

TEST(ReportDelivery, RecipientsSplitAndSignTexts) {
  EXPECT_EQ(SplitAndTrimEmails(" a@x , ,b@y\n,\t"), (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_TRUE(SplitAndTrimEmails("").empty());
  EXPECT_EQ(SplitAndTrimEmails("a b"), std::vector<std::string>{"a b"});

  struct Case {
    const char* text;
    const char* id;
    const char* email;
    bool ok;
  };
  const Case cases[] = {
      {"id:a@x", "id", "a@x", true},
      {"id:a:b@x", "id", "a:b@x", true},
      {":a@x", "", "a@x", true},
      {"id", "", "", false},
  };
  for (const auto& c : cases) {
    auto p = ParseTaskIDEmail(c.text);
    ASSERT_EQ(static_cast<bool>(p), c.ok) << c.text;
    if (!p) {
      EXPECT_EQ(p.error().Message(), "invalid format, expected 'taskID:email'");
      continue;
    }
    EXPECT_EQ(p->first, c.id);
    EXPECT_EQ(p->second, c.email);
  }
}

// Recipients written as a mail program writes them: a display name with the address in angle
// brackets, ";" between addresses as well as ",". Each address gets a mail of its own, sent to the
// address alone and signed for it, so it can be mailed and can leave by itself.
TEST(ReportDelivery, RecipientsWrittenWithNamesOrSemicolonsAreMailedOneByOne) {
  const struct {
    const char* text;
    std::vector<std::string> addresses;
  } cases[] = {
      {"Bob Smith <bob.smith@x.test>, carl@x.test", {"bob.smith@x.test", "carl@x.test"}},
      {"dan@x.test; erin@x.test, fred@x.test", {"dan@x.test", "erin@x.test", "fred@x.test"}},
      {"a@x.test;;b@x.test;", {"a@x.test", "b@x.test"}},
      {R"("Smith, Bob" <bob@x.test>;"Ray; Dan" < dan@x.test >)", {"bob@x.test", "dan@x.test"}},
      {R"("Say \"hi\", Bob" <bob@x.test>)", {"bob@x.test"}},
      {"<bob@x.test>, Nobody <>, <  >", {"bob@x.test"}},
      // Names written "Last, First" unquoted, as mail programs copy their lists, are the name of
      // the bracketed address they lead to; a name that leads to none is a piece of its own.
      {"Smith, Bob <bob@x.test>; Doe, Jane <jane@x.test>; x@x.test", {"bob@x.test", "jane@x.test", "x@x.test"}},
      {"Smith, Bob, Jr. <bob@x.test>, carl@x.test", {"bob@x.test", "carl@x.test"}},
      {"Smith, carl@x.test", {"Smith", "carl@x.test"}},
      {"Smith; Bob <bob@x.test>", {"Smith", "bob@x.test"}},
      {"a@x.test, Smith", {"a@x.test", "Smith"}},
      // A quote never closed quotes nothing; brackets never closed are no brackets.
      {R"("Smith, Bob <bob@x.test>, carl@x.test)", {"bob@x.test", "carl@x.test"}},
      {"Bob <bob@x.test", {"Bob <bob@x.test"}},
      {"\u00a0Bob\u00a0<\u00a0bob@x.test\u00a0>\u3000;\u00a0c@x.test", {"bob@x.test", "c@x.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitAndTrimEmails(c.text), c.addresses);
    World w;
    boost::json::object payload{{"reports_ids", boost::json::array{"r1"}}, {"recipient", c.text}};
    ASSERT_FALSE(w.handler.Handle(TaskWith(boost::json::serialize(payload)), ""));
    ASSERT_EQ(w.queue->published.size(), c.addresses.size());
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      auto v = boost::json::parse(w.queue->published[i]).as_object();
      EXPECT_EQ(v["Recipient"].as_string(), c.addresses[i]);
      auto vars = boost::json::parse(v["VarsPayload"].as_string()).as_object();
      const std::string link(vars["unsubscribe_link"].as_string());
      auto plain = DecryptAESGCM(kSecret, link.substr(link.find("sign=") + 5));
      ASSERT_TRUE(plain) << plain.error().Message();
      EXPECT_EQ(*plain, "7c000000-0000-4000-8000-000000000007:" + c.addresses[i]);
    }
  }
}

TEST(ReportDelivery, SignsOpenOnlyUnderTheirSecretAndUnaltered) {
  auto a = EncryptAESGCM(kSecret, "task:a@x");
  auto b = EncryptAESGCM(kSecret, "task:a@x");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  EXPECT_EQ(a->find_first_of("+/"), std::string::npos) << *a;
  EXPECT_EQ(*DecryptAESGCM(kSecret, *a), "task:a@x");
  EXPECT_EQ(*DecryptAESGCM(kSecret, *b), "task:a@x");

  std::string altered = *a;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, text;
    const char* error;  // the start of the failure
  };
  const Case cases[] = {
      {"fedcba9876543210fedcba9876543210", *a, "failed to decrypt ciphertext:"},
      {std::string(kSecret), altered, "failed to decrypt ciphertext:"},
      {std::string(kSecret), "AAAA", "ciphertext too short"},
      {std::string(kSecret), "not base64!", "failed to decode encrypted string:"},
      {std::string(kSecret), "ab+/", "failed to decode encrypted string:"},
      {"short", *a, "failed to create AES cipher:"},
  };
  for (const auto& c : cases) {
    auto r = DecryptAESGCM(c.key, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
  auto bad_key = EncryptAESGCM("short", "x");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Message().starts_with("failed to create AES cipher:"));
}

}  // namespace
}  // namespace zc::data::scheduler
