// The task scheduler over a real metadata database: two schedulers on one database with the
// Redis run lock fire an every-minute task once, whose report is exported (loopback exporter),
// stored through the cloud's upload route (loopback cloud) and mailed through the job runner to
// the SMTP sink; a failed run sends nothing and the next firing tries again; and the task
// operations with their refusals, the unsubscribe rules, the job gauge and the loading at start.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/jobrunner/config/config.h"
#include "cloud/jobrunner/sender/email.h"
#include "cloud/jobrunner/service/service.h"
#include "common/crypto/encryption.h"
#include "common/log.h"
#include "common/redis/client.h"
#include "data/client/delivery.h"
#include "data/db/postgres.h"
#include "data/queue/client.h"
#include "data/scheduler/metrics.h"
#include "data/scheduler/service.h"
#include "fake_cloud.h"
#include "fake_exporter.h"
#include "fixture.h"
#include "pg_fixture.h"
#include "support/nats_server.h"
#include "support/servers.h"

namespace zc::data::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DatabaseURL;
using testing::QueryText;

using testfix::kSecret;
using testfix::NullExporter;
using testfix::NullQueue;
using testfix::NullUploads;
using testfix::Repo;
constexpr std::string_view kUploadSecret = "uploader-sign-secret";

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

std::string Marker() {
  return fmt::format("m{}x{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}


// The delivery peers of a scheduler process: the loopback exporter and cloud, and the queue.
struct Peers {
  testing::FakeExporter exporter;
  testing::FakeCloud cloud;

  std::shared_ptr<Service> NewScheduler(std::shared_ptr<Repository> repo, std::shared_ptr<MetricsRegisterer> metrics,
                                        bool with_lock) {
    queue::Config qc;
    qc.HostName = "test";
    qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
    auto q = qc.NewClient("zd-scheduler", kEmailSubject, false);
    EXPECT_TRUE(q) << q.error().Message();
    auto ex = client::ExporterRestClient::New(exporter.URL(), 10s);
    EXPECT_TRUE(ex);
    client::ReportUploadClient::Options uo;
    uo.service_token = "svc-0123456789abcdef0123456789abcdef";
    auto up = client::ReportUploadClient::New(cloud.URL(), "https://cloud.test:8443/ignored/path",
                                              std::string(kUploadSecret), uo);
    EXPECT_TRUE(up);
    ServiceOptions so;
    if (with_lock) {
      redis::InitParams rp;
      rp.Addr = zc::testing::RedisAddr();
      auto rc = redis::InitRedisClient(Context(), rp);
      EXPECT_TRUE(rc) << rc.error().Message();
      so.run_lock = NewRedisRunLock(*rc);
    }
    auto s = Service::New(std::move(repo), QueuePublisherOf(std::move(*q)), *ex, *up, std::move(metrics), "vendor",
                          std::string(kSecret), so);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }
};

// The job runner of the cloud, taking the e-mails off the queue and sending them to the SMTP sink
// with a template of the report mail.
struct MailRunner {
  fs::path templates = fs::temp_directory_path() / fmt::format("zd-sched-templates-{}", ::getpid());
  std::shared_ptr<jobrunner::service::JobRunnerContext> ctx;
  std::shared_ptr<jobrunner::sender::EmailProcessor> email;
  MailRunner() {
    fs::create_directories(templates / "en");
    std::ofstream(templates / "en" / "file-download.html")
        << R"(<p>Your report: <a href="{{.ConfirmLink}}">download</a></p><a href="{{.UnsubscribeLink}}">unsubscribe</a>)";
    auto c = jobrunner::config::ReadConfigFrom(zc::config::MapLookup({}));
    EXPECT_TRUE(c);
    jobrunner::config::Config cfg = *c;
    cfg.App.AppName = "jobrunner";
    cfg.App.HostName = "test";
    cfg.Queue.JetStreamURLs = {zc::testing::OwnNatsURL()};
    cfg.RateLimit.RedisAddr = zc::testing::RedisAddr();
    cfg.Email.Type = "smtp";
    cfg.Email.From = "reports@zarnex.test";
    cfg.Email.FromName = "Zarnex";
    cfg.Email.EmailTemplatePath = templates.string();
    const std::string smtp = zc::testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
    cfg.Email.SmtpServer = smtp.substr(0, smtp.find(':'));
    cfg.Email.SmtpPort = std::stoi(smtp.substr(smtp.find(':') + 1));
    auto quiet = log::Logger(log::StandardLogger().GetSink(), log::Level::Panic);
    auto services = jobrunner::service::InitJobrunnerServices(quiet, cfg);
    EXPECT_TRUE(services) << services.error().Message();
    ctx = *services;
    auto p = jobrunner::sender::EmailProcessor::New(ctx, jobrunner::sender::NewRegistry());
    EXPECT_TRUE(p) << p.error().Message();
    email = *p;
  }
  ~MailRunner() { fs::remove_all(templates); }
};

struct Mail {
  std::vector<std::string> rcpt;
  std::string data;
};

std::vector<Mail> SinkMails(const std::string& marker) {
  std::vector<Mail> out;
  for (const auto& f : fs::directory_iterator(zc::testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR"))) {
    if (f.path().extension() != ".json") continue;
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) == std::string::npos) continue;
    auto v = boost::json::parse(text).as_object();
    Mail m;
    for (const auto& r : v["rcpt_tos"].as_array()) m.rcpt.emplace_back(r.as_string());
    m.data = std::string(v["data"].as_string());
    out.push_back(std::move(m));
  }
  return out;
}

// The mail's text with quoted-printable soft breaks and "=3D" undone.
std::string Unfolded(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=' && i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') {
      i += 2;
    } else if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 1;
    } else if (s.compare(i, 3, "=3D") == 0) {
      out += '=';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

ScheduledTask ReportTask(const std::string& recipients, std::string cron, std::string user = "u1") {
  ScheduledTask t;
  t.Title = "Visitors";
  t.Description = "weekly";
  t.CronArguments = std::move(cron);
  t.UserID = std::move(user);
  t.TeamID = "team-1";
  t.UserRerozID = "4242";
  t.Type = "reports";
  t.Format = "pdf";
  t.Payload = fmt::format(R"({{"reports_ids":["a1000000-0000-4000-8000-000000000001"],"recipient":"{}","locale":"en"}})",
                          recipients);
  return t;
}

TEST(TaskScheduler, TwoSchedulersOnOneDatabaseMailAnEveryMinuteTaskOnce) {
  Peers peers;
  MailRunner runner;
  auto repo = Repo();
  zc::metrics::Registry reg_a, reg_b;
  auto jobs_a = std::make_shared<Registry>(reg_a);
  auto a = peers.NewScheduler(repo, jobs_a, true);
  auto b = peers.NewScheduler(Repo(), std::make_shared<Registry>(reg_b), true);
  const std::string m = Marker();
  auto made = a->CreateTask(Context(), ReportTask(fmt::format("{0}@a.test, {0}@b.test", m), "* * * * *"));
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(jobs_a->Jobs(), 1);
  // The second scheduler loads the stored task at its start.
  ASSERT_FALSE(b->InitScheduler(Context()));
  EXPECT_EQ(b->JobCount(), 1u);

  ASSERT_TRUE(WaitUntil(75s, [&] { return SinkMails(m).size() >= 2; })) << "no mail within a minute";
  std::this_thread::sleep_for(3s);
  auto mails = SinkMails(m);
  ASSERT_EQ(mails.size(), 2u);  // one per recipient, from one of the two schedulers only
  EXPECT_EQ(peers.exporter.Calls().size(), 1u);
  auto uploads = peers.cloud.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, testing::FakeExporter::kArchive);
  EXPECT_EQ(uploads[0].name, "exported.zip");
  EXPECT_EQ(uploads[0].user, "4242");
  EXPECT_EQ(uploads[0].size, std::to_string(testing::FakeExporter::kArchive.size()));
  EXPECT_EQ(uploads[0].expire.size(), 15u) << uploads[0].expire;  // 20240101T000000
  auto asked = boost::json::parse(peers.exporter.Calls()[0]).as_object();
  EXPECT_EQ(asked["userId"].as_string(), "u1");
  EXPECT_EQ(asked["format"].as_string(), "pdf");
  EXPECT_EQ(asked["reportsIds"].as_array().size(), 1u);

  // Each mail carries the signed download link of the stored archive and its own unsubscribe link.
  const std::string link = "https://cloud.test:8443/api/v1/uploader/file/report-1?uploaderSign=" +
                           encryption::HMACSHA256URLBase64(kUploadSecret, "report-1");
  std::set<std::string> to;
  for (const auto& mail : mails) {
    ASSERT_EQ(mail.rcpt.size(), 1u);
    to.insert(mail.rcpt[0]);
    const std::string text = Unfolded(mail.data);
    EXPECT_NE(text.find("Subject: Report file created"), std::string::npos) << text;
    EXPECT_NE(text.find(link), std::string::npos) << text;
    const std::string unsub = "https://cloud.test:8443/api/v1/zd-scheduler/tasks/unsubscribe?sign=";
    auto at = text.find(unsub);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string sign = text.substr(at + unsub.size(), text.find('"', at) - at - unsub.size());
    auto plain = DecryptAESGCM(kSecret, sign);
    ASSERT_TRUE(plain) << plain.error().Message() << " " << sign;
    EXPECT_EQ(*plain, made->ID + ":" + mail.rcpt[0]);
  }
  EXPECT_EQ(to, (std::set<std::string>{m + "@a.test", m + "@b.test"}));
  ASSERT_FALSE(a->DeleteTask(Context(), made->ID, "u1"));
  EXPECT_EQ(jobs_a->Jobs(), 0);
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(b->Stop());
}

TEST(TaskScheduler, AFailedRunSendsNothingAndTheNextFiringTriesAgain) {
  Peers peers;
  auto repo = Repo();
  zc::metrics::Registry reg;
  auto s = peers.NewScheduler(repo, std::make_shared<Registry>(reg), false);
  // Every mail this scheduler queues, read off the queue.
  queue::Config qc;
  qc.HostName = "test";
  qc.JetStreamURLs = {zc::testing::OwnNatsURL()};
  auto sub = qc.NewClient("test-mail-reader-" + Marker(), kEmailSubject, false);
  ASSERT_TRUE(sub);
  const std::string m = Marker();
  std::mutex mu;
  std::vector<std::string> queued;
  ASSERT_FALSE((*sub)->Subscribe(Context(), 10, [&](const Context&, std::string_view body) {
    if (body.find(m) != std::string_view::npos) {
      std::lock_guard lock(mu);
      queued.emplace_back(body);
    }
    return Error();
  }));
  peers.exporter.FailFirst(1);
  auto made = s->CreateTask(Context(), ReportTask(m + "@a.test", "*/2 * * * * *"));
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(WaitUntil(20s, [&] {
    std::lock_guard lock(mu);
    return !queued.empty();
  }));
  ASSERT_FALSE(s->DeleteTask(Context(), made->ID, "u1"));
  std::this_thread::sleep_for(1s);
  const auto calls = peers.exporter.Calls().size();
  EXPECT_GE(calls, 2u);
  // The failed first run stored nothing; every later run stored one archive and queued one mail.
  EXPECT_EQ(peers.cloud.Uploads().size(), calls - 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(queued.size(), calls - 1);
  }
  EXPECT_FALSE((*sub)->Unsubscribe());
  EXPECT_FALSE(s->Stop());
}

std::shared_ptr<Service> Quiet(std::shared_ptr<Repository> repo, std::shared_ptr<MetricsRegisterer> metrics = nullptr) {
  auto s = Service::New(std::move(repo), std::make_shared<NullQueue>(), std::make_shared<NullExporter>(),
                        std::make_shared<NullUploads>(), std::move(metrics), "", std::string(kSecret));
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

TEST(TaskScheduler, OperationsRefusalsAndTheJobGauge) {
  for (size_t n : {0, 31, 33}) {
    auto s = Service::New(Repo(), std::make_shared<NullQueue>(), std::make_shared<NullExporter>(),
                          std::make_shared<NullUploads>(), nullptr, "", std::string(n, 'k'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), fmt::format("unsubscribe sign secret must be 32 bytes long, but got {}", n));
  }
  auto repo = Repo();
  zc::metrics::Registry reg;
  auto jobs = std::make_shared<Registry>(reg);
  auto s = Quiet(repo, jobs);

  // A zone the zone database does not know: refused, no row left, no job.
  auto bad_zone = ReportTask("a@x", "0 0 9 * * 1");
  bad_zone.Timezone = "Mars/Olympus";
  auto refused = s->CreateTask(Context(), bad_zone);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "failed to register task at cron: failed to add new cron job: provided bad location Mars/Olympus"))
      << refused.error().Message();
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  auto three = s->CreateTask(Context(), ReportTask("a@x", "* * *"));
  ASSERT_FALSE(three);
  EXPECT_NE(three.error().Message().find("expected 5 to 6 fields, found 3"), std::string::npos);
  EXPECT_EQ(s->JobCount(), 0u);

  auto mine = ReportTask("First@x.test, second@x.test", "0 0 9 * * 1");
  mine.Timezone = "Europe/Moscow";
  auto one = s->CreateTask(Context(), mine);
  auto two = s->CreateTask(Context(), ReportTask("c@x", "@daily"));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(jobs->Jobs(), 2);
  EXPECT_TRUE(s->HasJob(one->JobID));
  EXPECT_EQ(QueryText("SELECT job_id FROM scheduled_tasks WHERE id = '" + one->ID + "'"), std::to_string(one->JobID));

  // Reading: the owner only; another user of the same team is refused; unknown ids are not found.
  EXPECT_TRUE(s->GetTask(Context(), one->ID, "u1"));
  EXPECT_TRUE(Is(s->GetTask(Context(), one->ID, "u2").error(), ErrTaskAccessForbidden()));
  EXPECT_TRUE(Is(s->GetTask(Context(), "0c000000-0000-4000-8000-000000000000", "u1").error(), ErrTaskNotFound()));
  EXPECT_TRUE(Is(s->GetTask(Context(), "no-uuid", "u1").error(), ErrTaskNotFound())) << "no UUID names no task";
  EXPECT_TRUE(Is(s->UpdateTask(Context(), ScheduledTask{.ID = one->ID, .UserID = "u2"}), ErrTaskAccessForbidden()));
  EXPECT_TRUE(Is(s->DeleteTask(Context(), one->ID, "u2"), ErrTaskAccessForbidden()));

  // A change to a bad schedule fails; the row keeps its schedule and the task its job, so it goes
  // on firing as before.
  auto bad = s->UpdateTask(Context(), ScheduledTask{.ID = one->ID, .CronArguments = "61 * * * *", .UserID = "u1"});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("failed to update task record at cron:")) << bad.Message();
  EXPECT_TRUE(s->HasJob(one->JobID));
  EXPECT_EQ(s->GetTask(Context(), one->ID, "u1")->CronArguments, "0 0 9 * * 1");
  // A change of the title alone keeps the stored schedule and zone for the new job.
  ASSERT_FALSE(s->UpdateTask(Context(), ScheduledTask{.ID = one->ID, .Title = "Renamed", .UserID = "u1"}));
  auto renamed = s->GetTask(Context(), one->ID, "u1");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->Title, "Renamed");
  EXPECT_FALSE(s->HasJob(one->JobID));
  EXPECT_TRUE(s->HasJob(renamed->JobID));
  // A new schedule registers a new job, keeps the id and the zone, and leaves the gauge alone.
  ASSERT_FALSE(s->UpdateTask(Context(), ScheduledTask{.ID = one->ID, .CronArguments = "@weekly", .UserID = "u1"}));
  auto changed = s->GetTask(Context(), one->ID, "u1");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->CronArguments, "@weekly");
  EXPECT_EQ(changed->Timezone, "Europe/Moscow");
  EXPECT_TRUE(s->HasJob(changed->JobID));
  EXPECT_FALSE(s->HasJob(renamed->JobID));
  EXPECT_EQ(s->JobCount(), 2u);
  EXPECT_EQ(jobs->Jobs(), 2);

  // Unsubscribing: letter case does not matter; an unknown address changes nothing; the last one
  // deletes the task with its job.
  EXPECT_TRUE(Is(s->UnsubscribeFromTask(Context(), one->ID, "nobody@x.test"), ErrEmailNotFound()));
  ASSERT_FALSE(s->UnsubscribeFromTask(Context(), one->ID, "FIRST@x.test"));
  ScheduledTaskPayload p;
  ASSERT_FALSE(p.Scan(*s->GetTask(Context(), one->ID, "u1")->Payload));
  EXPECT_EQ(p.Recipient, "second@x.test");
  EXPECT_EQ(p.ReportsIDs.size(), 1u);
  EXPECT_TRUE(s->HasJob(changed->JobID));
  ASSERT_FALSE(s->UnsubscribeFromTask(Context(), one->ID, "second@x.test"));
  EXPECT_TRUE(Is(s->GetTask(Context(), one->ID, "u1").error(), ErrTaskNotFound()));
  EXPECT_FALSE(s->HasJob(changed->JobID));
  EXPECT_TRUE(Is(s->UnsubscribeFromTask(Context(), one->ID, "second@x.test"), ErrTaskNotFound()));
  EXPECT_EQ(jobs->Jobs(), 1);

  // The back end's cleanups: a user without tasks, then the report's and the user's tasks.
  EXPECT_FALSE(s->DeleteUserTasks(Context(), "999"));
  EXPECT_FALSE(s->DeleteTasksByReportID(Context(), "a1000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0");
  EXPECT_EQ(jobs->Jobs(), 0);
  EXPECT_EQ(s->JobCount(), 0u);
  auto refused_type = s->DeleteDashboardFromPayload(Context(), "reports", "a1000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(refused_type);
  EXPECT_EQ(refused_type.Message(), "failed to fetch tasks by dashboard ID: unknown dashboard type: reports");
  EXPECT_FALSE(s->Stop());
}

// The exporter of a test that counts its calls, notes the second of each, and exports nothing.
struct CountingExporter : ExporterClient {
  std::atomic<int> calls{0};
  Result<std::string> ExportReports(const ExportRequest&) override {
    {
      std::lock_guard lock(mu);
      seconds.push_back(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count());
    }
    ++calls;
    return Fail(NewError("no exporter here"));
  }
  std::vector<int64_t> Seconds() {
    std::lock_guard lock(mu);
    return seconds;
  }
  std::mutex mu;
  std::vector<int64_t> seconds;
};

std::shared_ptr<Service> SchedulerOf(std::shared_ptr<Repository> repo, std::shared_ptr<ExporterClient> exporter,
                                     bool with_lock, std::chrono::milliseconds pick_up_every = {}) {
  ServiceOptions so;
  so.init_workers = 1;  // tasks are registered in the order read, newest first
  so.pick_up_every = pick_up_every;
  if (with_lock) {
    redis::InitParams rp;
    rp.Addr = zc::testing::RedisAddr();
    auto rc = redis::InitRedisClient(Context(), rp);
    EXPECT_TRUE(rc) << rc.error().Message();
    so.run_lock = NewRedisRunLock(*rc);
  }
  auto s = Service::New(std::move(repo), std::make_shared<NullQueue>(), std::move(exporter),
                        std::make_shared<NullUploads>(), nullptr, "", std::string(kSecret), so);
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

// A stored job id is the number of the process that wrote it last. Two schedulers on one database
// number their jobs each on its own, so a deletion through the first must not remove, in the
// first, whatever job bears the number the second wrote.
TEST(TaskScheduler, EachSchedulerRemovesItsOwnJobOfATask) {
  auto repo = Repo();
  auto a = SchedulerOf(repo, std::make_shared<NullExporter>(), false);
  auto one = a->CreateTask(Context(), ReportTask("a@x", "@daily"));
  auto two = a->CreateTask(Context(), ReportTask("b@x", "@daily"));
  ASSERT_TRUE(one && two);
  auto b = SchedulerOf(Repo(), std::make_shared<NullExporter>(), false);
  ASSERT_FALSE(b->InitScheduler(Context()));
  ASSERT_EQ(b->JobCount(), 2u);
  // The second numbered the newest first: the rows now hold its numbers, crosswise to the first's.
  EXPECT_EQ(QueryText("SELECT job_id FROM scheduled_tasks WHERE id = '" + one->ID + "'"), std::to_string(two->JobID));

  ASSERT_FALSE(a->DeleteTask(Context(), one->ID, "u1"));
  EXPECT_FALSE(a->HasJob(one->JobID));
  EXPECT_TRUE(a->HasJob(two->JobID)) << "the other task's job went";
  EXPECT_EQ(a->JobCount(), 1u);
  // A change through the first replaces its own job of the task, not the one the row names.
  ASSERT_FALSE(a->UpdateTask(Context(), ScheduledTask{.ID = two->ID, .CronArguments = "@weekly", .UserID = "u1"}));
  EXPECT_EQ(a->JobCount(), 1u);
  EXPECT_FALSE(a->HasJob(two->JobID));
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(b->Stop());
}

// Two schedulers with the run lock: a change of the schedule through one reaches the other's job at
// its next firing, which then runs on the new schedule instead of mailing on the old one.
TEST(TaskScheduler, AChangeThroughOneSchedulerMovesTheOthersJob) {
  auto exporter = std::make_shared<CountingExporter>();
  auto a = SchedulerOf(Repo(), exporter, true);
  auto made = a->CreateTask(Context(), ReportTask("a@x", "*/2 * * * * *"));
  ASSERT_TRUE(made) << made.error().Message();
  auto b = SchedulerOf(Repo(), exporter, true);
  ASSERT_FALSE(b->InitScheduler(Context()));
  ASSERT_EQ(b->JobCount(), 1u);
  ASSERT_TRUE(WaitUntil(20s, [&] { return exporter->calls.load() > 0; }));

  // Once a year from now on.
  ASSERT_FALSE(a->UpdateTask(Context(), ScheduledTask{.ID = made->ID, .CronArguments = "0 0 0 1 1 *", .UserID = "u1"}));
  std::this_thread::sleep_for(1s);  // a run that had already begun has asked the exporter by now
  const int before = exporter->calls.load();
  std::this_thread::sleep_for(5s);  // two due times of the old schedule and more
  EXPECT_EQ(exporter->calls.load(), before) << "the old schedule still fires";
  EXPECT_EQ(b->JobCount(), 1u);
  EXPECT_EQ(a->JobCount(), 1u);
  ASSERT_FALSE(a->DeleteTask(Context(), made->ID, "u1"));
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(b->Stop());
}

// A task whose row is removed behind the scheduler's back (by hand in the database) is not fired
// on for ever: its job goes at its next due time without asking the exporter, and the other tasks
// keep theirs.
TEST(TaskScheduler, ATaskWhoseRowIsGoneLosesItsJobAtItsNextDueTime) {
  auto exporter = std::make_shared<CountingExporter>();
  auto s = SchedulerOf(Repo(), exporter, false);
  auto gone = s->CreateTask(Context(), ReportTask("a@x", "*/2 * * * * *"));
  auto kept = s->CreateTask(Context(), ReportTask("b@x", "@daily"));
  ASSERT_TRUE(gone && kept);
  ASSERT_EQ(s->JobCount(), 2u);
  testing::Exec("DELETE FROM scheduled_tasks WHERE id = '" + gone->ID + "'");
  ASSERT_TRUE(WaitUntil(20s, [&] { return s->JobOfTask(gone->ID) == 0; })) << "the job of a task no longer stored still fires";
  std::this_thread::sleep_for(1s);  // a run that had read the row before it went has asked by now
  const int before = exporter->calls.load();
  std::this_thread::sleep_for(5s);  // two due times and more
  EXPECT_EQ(exporter->calls.load(), before);
  EXPECT_EQ(s->JobCount(), 1u);
  EXPECT_EQ(s->JobOfTask(kept->ID), kept->JobID);
  EXPECT_FALSE(s->Stop());
}

// Two schedulers with the run lock, as two instances run them: a task made through one is taken
// up by the other, each due time is run once while both hold it, and the other goes on running it
// once the first is gone. A pass takes up nothing twice, and nothing the scheduler made itself.
TEST(TaskScheduler, ATaskMadeThroughOneSchedulerIsTakenUpByTheOther) {
  auto exporter = std::make_shared<CountingExporter>();
  auto a = SchedulerOf(Repo(), exporter, true);
  auto b = SchedulerOf(Repo(), exporter, true, 200ms);
  ASSERT_FALSE(a->InitScheduler(Context()));
  ASSERT_FALSE(b->InitScheduler(Context()));
  auto made = a->CreateTask(Context(), ReportTask("a@x", "*/2 * * * * *"));
  ASSERT_TRUE(made) << made.error().Message();
  auto daily = a->CreateTask(Context(), ReportTask("b@x", "@daily"));
  ASSERT_TRUE(daily) << daily.error().Message();
  ASSERT_TRUE(WaitUntil(20s, [&] { return b->JobOfTask(made->ID) != 0 && b->JobOfTask(daily->ID) != 0; }))
      << "the other scheduler did not take the new tasks up";
  EXPECT_EQ(b->JobCount(), 2u);
  ASSERT_FALSE(b->PickUpNewTasks(Context()));
  ASSERT_FALSE(a->PickUpNewTasks(Context()));
  EXPECT_EQ(b->JobCount(), 2u);
  EXPECT_EQ(a->JobCount(), 2u);
  ASSERT_FALSE(a->DeleteTask(Context(), daily->ID, "u1"));
  ASSERT_TRUE(WaitUntil(20s, [&] { return exporter->calls.load() >= 4; }));

  // The first goes away: the other runs the task on.
  EXPECT_FALSE(a->Stop());
  const int before = exporter->calls.load();
  ASSERT_TRUE(WaitUntil(20s, [&] { return exporter->calls.load() >= before + 3; }))
      << "the task stopped with the scheduler it was made through";
  ASSERT_FALSE(b->DeleteTask(Context(), made->ID, "u1"));
  EXPECT_FALSE(b->Stop());
  std::map<int64_t, int> runs;  // by due second
  for (int64_t at : exporter->Seconds()) ++runs[at];
  for (const auto& [second, n] : runs) EXPECT_EQ(n, 1) << "second " << second;
}

// Recipients who follow their unsubscribe links at once each leave: no change is written over a
// payload another has changed meanwhile, and the last to leave deletes the task with its job.
// An "@every" schedule counts from each scheduler's registration, so two schedulers' due times
// differ; with the run lock each interval of the clock is still run once, by one of them.
TEST(TaskScheduler, TwoSchedulersRunAnEveryScheduleOncePerInterval) {
  auto exporter = std::make_shared<CountingExporter>();
  auto a = SchedulerOf(Repo(), exporter, true);
  auto made = a->CreateTask(Context(), ReportTask("a@x", "@every 3s"));
  ASSERT_TRUE(made) << made.error().Message();
  std::this_thread::sleep_for(1500ms);  // the second registers half an interval later
  auto b = SchedulerOf(Repo(), exporter, true);
  ASSERT_FALSE(b->InitScheduler(Context()));
  ASSERT_EQ(b->JobCount(), 1u);
  ASSERT_TRUE(WaitUntil(40s, [&] { return exporter->calls.load() >= 6; }));
  ASSERT_FALSE(a->DeleteTask(Context(), made->ID, "u1"));
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(b->Stop());
  std::map<int64_t, int> runs;  // by interval of the clock
  for (int64_t at : exporter->Seconds()) ++runs[at / 3];
  for (const auto& [interval, n] : runs) EXPECT_EQ(n, 1) << "interval starting at " << interval * 3;
}

TEST(TaskScheduler, RecipientsWhoLeaveAtOnceAllLeave) {
  auto s = Quiet(Repo());
  constexpr int kRecipients = 12;
  std::string recipients;
  for (int i = 0; i < kRecipients; ++i) recipients += fmt::format("{}r{}@x.test", i == 0 ? "" : ", ", i);
  auto made = s->CreateTask(Context(), ReportTask(recipients, "@daily"));
  ASSERT_TRUE(made) << made.error().Message();
  std::atomic<int> ready{0};
  std::vector<Error> errs(kRecipients);
  std::vector<std::thread> leaving;
  for (int i = 0; i < kRecipients; ++i) {
    leaving.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kRecipients) std::this_thread::yield();
      errs[i] = s->UnsubscribeFromTask(Context(), made->ID, fmt::format("R{}@x.test", i));
    });
  }
  for (auto& t : leaving) t.join();
  for (int i = 0; i < kRecipients; ++i) EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Message();
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks"), "0")
      << "still mailed: " << QueryText("SELECT payload->>'recipient' FROM scheduled_tasks");
  EXPECT_EQ(s->JobCount(), 0u);
  EXPECT_FALSE(s->Stop());
}

// A list written as people write one ("Name <address>", ";" between addresses, a quoted name with
// a comma) loses only the one who leaves, and keeps the others as they were written. A link sealed
// for several addresses written together (before ";" separated them) takes off all it reached.
TEST(TaskScheduler, AnUnsubscribeTakesOffOnlyTheOneWhoLeaves) {
  auto s = Quiet(Repo());
  struct Step {
    const char* leaving;
    const char* left;  // nullptr: the task is gone
  };
  const struct {
    const char* recipients;  // written into the payload's JSON as it stands
    std::vector<Step> steps;
  } lists[] = {
      {R"(\"Smith, Bob\" <bob@x.test>; carl@x.test, Dan Ray <dan@x.test>;erin@x.test , fred@x.test)",
       {{"carl@x.test", R"("Smith, Bob" <bob@x.test>,Dan Ray <dan@x.test>,erin@x.test,fred@x.test)"},
        {"BOB@x.test", "Dan Ray <dan@x.test>,erin@x.test,fred@x.test"},
        {"dan@x.test; erin@x.test", "fred@x.test"},
        {"fred@x.test", nullptr}}},
      // A list as mail programs copy it, names "Last, First" unquoted: once the last who is on it
      // leaves, the task goes, no piece of a name left behind to be mailed.
      {"Smith, Bob <bob@x.test>; Doe, Jane <jane@x.test>; x@x.test",
       {{"jane@x.test", "Smith, Bob <bob@x.test>,x@x.test"}, {"x@x.test", "Smith, Bob <bob@x.test>"}, {"bob@x.test", nullptr}}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.recipients);
    auto made = s->CreateTask(Context(), ReportTask(list.recipients, "@daily"));
    ASSERT_TRUE(made) << made.error().Message();
    for (const auto& step : list.steps) {
      SCOPED_TRACE(step.leaving);
      ASSERT_FALSE(s->UnsubscribeFromTask(Context(), made->ID, step.leaving));
      auto task = s->GetTask(Context(), made->ID, "u1");
      if (step.left == nullptr) {
        EXPECT_TRUE(Is(task.error(), ErrTaskNotFound()));
        continue;
      }
      ASSERT_TRUE(task) << task.error().Message();
      ScheduledTaskPayload p;
      ASSERT_FALSE(p.Scan(*task->Payload));
      EXPECT_EQ(p.Recipient, step.left);
    }
  }
  EXPECT_FALSE(s->Stop());
}

// An "@every" interval is whole seconds, at least one: a stored task whose interval is shorter
// (written before such texts were refused) gets no job at the start, where it was mailed every
// second, and a change to such an interval is refused and keeps the task's schedule.
TEST(TaskScheduler, AnIntervalShorterThanASecondIsNeverRegistered) {
  auto repo = Repo();
  const struct {
    const char* text;
    bool registered;
  } cases[] = {{"@every 0s", false}, {"@every -5s", false}, {"@every 1ns", false}, {"@every 999ms", false},
               {"@every 1s", true},  {"@every 1500ms", true}};
  for (const auto& c : cases) {
    auto t = ReportTask("a@x", c.text);
    ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
  }
  auto s = Quiet(repo);
  ASSERT_FALSE(s->InitScheduler(Context()));
  auto loaded = repo->GetUserScheduledTasks(Context(), "u1", {});
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), std::size(cases));
  for (const auto& t : *loaded) {
    for (const auto& c : cases) {
      if (t.CronArguments == c.text) EXPECT_EQ(t.JobID > 0, c.registered) << c.text;
    }
  }
  EXPECT_EQ(s->JobCount(), 2u);
  auto kept = std::find_if(loaded->begin(), loaded->end(), [](const ScheduledTask& t) { return t.JobID > 0; });
  ASSERT_NE(kept, loaded->end());
  Error changed = s->UpdateTask(Context(), ScheduledTask{.ID = kept->ID, .CronArguments = "@every 0s", .UserID = "u1"});
  ASSERT_TRUE(changed);
  EXPECT_NE(changed.Message().find("the interval of @every 0s is shorter than one second"), std::string::npos)
      << changed.Message();
  EXPECT_EQ(s->GetTask(Context(), kept->ID, "u1")->CronArguments, kept->CronArguments);
}

TEST(TaskScheduler, LoadingAtStartSkipsWhatCannotBeRegistered) {
  auto repo = Repo();
  // An empty table: one empty page, no failure.
  ASSERT_FALSE(Quiet(repo)->InitScheduler(Context()));
  for (int i = 0; i < 45; ++i) {
    auto t = ReportTask("a@x", i == 7 ? "not a schedule" : "@daily");
    ASSERT_FALSE(repo->CreateScheduledTask(Context(), t));
  }
  zc::metrics::Registry reg;
  auto jobs = std::make_shared<Registry>(reg);
  auto s = Quiet(repo, jobs);
  ASSERT_FALSE(s->InitScheduler(Context()));
  EXPECT_EQ(s->JobCount(), 44u);
  EXPECT_EQ(QueryText("SELECT count(*) FROM scheduled_tasks WHERE job_id > 0"), "44");
  EXPECT_EQ(QueryText("SELECT count(DISTINCT job_id) FROM scheduled_tasks WHERE job_id > 0"), "44");
  // The job gauge counts the jobs the process holds, the loaded ones too: a deletion after a start
  // takes it down from there (it went below zero), and one of a task without a job here leaves it.
  EXPECT_EQ(jobs->Jobs(), 44);
  auto loaded = repo->GetUserScheduledTasks(Context(), "u1", {});
  ASSERT_TRUE(loaded);
  std::string with_job, without_job;
  for (const auto& t : *loaded) (t.JobID > 0 ? with_job : without_job) = t.ID;
  ASSERT_FALSE(with_job.empty() || without_job.empty());
  ASSERT_FALSE(s->DeleteTask(Context(), with_job, "u1"));
  EXPECT_EQ(jobs->Jobs(), 43);
  ASSERT_FALSE(s->DeleteTask(Context(), without_job, "u1"));
  EXPECT_EQ(jobs->Jobs(), 43);
  EXPECT_EQ(s->JobCount(), 43u);
}

}  // namespace
}  // namespace zc::data::scheduler
