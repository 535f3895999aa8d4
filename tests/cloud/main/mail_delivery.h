// The job runner of a started back end set to deliver the queued mails to the SMTP sink that the
// test harness runs, with the templates of a folder of its own; and the mails the sink took.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "started_backend.h"
#include "support/servers.h"
#include "support/system.h"

namespace zc::cloud::main {

// The mails the SMTP sink took that carry marker, as the sink keeps them (JSON records).
inline std::vector<std::string> SinkMails(const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(zc::testing::RequiredEnv("ZC_TEST_SMTP_MAILDIR"))) {
    std::ifstream in(f.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(marker) != std::string::npos) out.push_back(text);
  }
  return out;
}

// Set while a back end starts: its job runner delivers the queued mails to the SMTP sink, each
// template mail with its template of the folder made here; from_name, when given, is the sender's
// name the mails show.
class MailDelivery {
 public:
  explicit MailDelivery(const std::string& from_name = "")
      : dir_(std::filesystem::temp_directory_path() / ("road-mails-" + std::to_string(::getpid()))),
        type_("ZARNEXCLOUD_EMAIL_TYPE", "smtp"),
        from_("ZARNEXCLOUD_EMAIL_FROM", "noreply@zarnex.test"),
        server_("ZARNEXCLOUD_SMTP_SERVER", "127.0.0.1"),
        port_("ZARNEXCLOUD_SMTP_PORT", Port()),
        templates_("ZARNEXCLOUD_EMAIL_TEMPLATE_PATH", dir_.string()),
        queue_("ZARNEXCLOUD_JETSTREAM_URLS", NatsURL()),
        redis_("ZARNEXCLOUD_JOBRUNNER_REDIS_ADDRESS", zc::testing::RedisAddr()) {
    std::filesystem::create_directories(dir_ / "en");
    std::ofstream(dir_ / "en" / "setup.html") << "<p>Set your password, {{.Email}}</p>";
    if (!from_name.empty()) from_name_.emplace("ZARNEXCLOUD_EMAIL_FROM_NAME", from_name);
  }
  ~MailDelivery() { std::filesystem::remove_all(dir_); }

 private:
  static std::string Port() {
    std::string addr = zc::testing::RequiredEnv("ZC_TEST_SMTP_ADDR");
    return addr.substr(addr.find(':') + 1);
  }
  std::filesystem::path dir_;
  zc::testing::ScopedEnv type_, from_, server_, port_, templates_, queue_, redis_;
  std::optional<zc::testing::ScopedEnv> from_name_;
};

}  // namespace zc::cloud::main
