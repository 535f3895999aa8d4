// E-mail delivery of the job runner: each e-mail taken from "reroz.notification.email" goes out
// once through the sender ZARNEXCLOUD_EMAIL_TYPE names ("smtp", "smtps", "mailjet" or "nothing"),
// under a global rate limit shared by every job runner on one Redis. A failed e-mail is logged
// and dropped, never sent again, unless the SMTP server was away (no connection, no answer, a 4xx
// reply) or the mail-sending web service was (no connection, no answer, 429 or a 5xx): such an
// e-mail stays on the queue and is tried again until the server takes it.
//
// The SMTP senders compose the whole MIME message: the e-mail's text, and its HTML template
// (template id "<locale>/<file>", the English file of that name when the locale has none) with
// the locale's logo.png inline and the attachments. Templates and logos are read once at start
// from ZARNEXCLOUD_EMAIL_TEMPLATE_PATH, one folder per locale.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/model/email.h"
#include "common/context.h"
#include "common/error.h"

namespace zc::util {
class BucketRateLimiter;
}
namespace zc::jobrunner::tmpl {
class Template;
}
namespace zc::jobrunner::service {
class SenderService;
}

namespace zc::jobrunner::sender {

// The delivery counters: "emails_sent_total" (status), "emails_not_sent_over_global_rate_limit_total",
// "pushes_sent_total" (status, type), "push_not_sent_over_global_rate_limit_total",
// "sms_sent_total" (status), "sms_not_sent_over_global_rate_limit_total", with the process figures.
class Registry {
 public:
  Registry();
  void EmailSent(const Error& err);
  void EmailNotSentOverGlobalRateLimit();
  void NotificationSent(std::string_view type, const Error& err);
  void PushNotSentOverGlobalRateLimit();
  void SMSSent(const Error& err);
  void SmsNotSentOverGlobalRateLimit();
  void EventsSent(const Error& err);
  // The text exposition of the registry.
  std::string Exposition() const;
  // One counter's value for its label values (tests).
  double Value(std::string_view name, std::vector<std::string_view> labels = {}) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
std::shared_ptr<Registry> NewRegistry();

// Splits at every comma, else at every semicolon; the parts are kept as they are. The blocked-address
// check splits with the same function, so it sees every address mailed here.
using model::SplitRecipients;
// "\"a\" <a>, \"b\" <b>", each address its own display name (quotes and backslashes escaped
// there).
std::string FormatRecipientHeader(std::string_view recipients);
// The text as it is when it is printable ASCII that fits a header line; else RFC 2047 encoded
// words (UTF-8, B) of at most 75 characters, each holding whole UTF-8 sequences, the second and
// later on folded lines of their own, so that no line of the header goes past what SMTP carries.
std::string EncodeHeaderWord(std::string_view text);
// A display name (the sender's) as a header writes it: EncodeHeaderWord's encoded words when it
// needs them, else in quotes when it holds a character that would end it or split the header into
// more addresses (a comma, "<", "@", a quote...), else as it is.
std::string DisplayName(std::string_view name);
// Lines of `width` characters joined by "\n".
std::string SplitBase64ToChunks(std::string_view b64, size_t width);

using Templates = std::map<std::string, std::shared_ptr<const tmpl::Template>>;

// The template for an id: the id itself, else "en/<file>" for a two-part id. Errors: "no template
// found for %s", "wrong template name %s; number of parts after splitting: %d".
Result<std::pair<std::string, std::shared_ptr<const tmpl::Template>>> GetTemplate(const std::string& id,
                                                                                 const Templates& templates);

class EmailBodyComposer {
 public:
  // Reads every "*.html" file (keyed "<its folder>/<file>") and every logo.png (any letter case)
  // under dir. "error init smtp sender with error: <cause>".
  static Result<std::shared_ptr<EmailBodyComposer>> New(const std::string& dir, std::string from_name,
                                                        std::string from_email);
  Result<std::string> Compose(const model::Email& email) const;
  const Templates& TemplatesByKey() const { return templates_; }
  const std::map<std::string, std::string>& Logos() const { return logos_; }

 private:
  Templates templates_;
  std::map<std::string, std::string> logos_;  // folder -> Base64 of logo.png
  std::string from_name_, from_email_;
};

class EmailSender {
 public:
  virtual ~EmailSender() = default;
  virtual std::string Type() const = 0;
  virtual Error Send(const Context& ctx, const model::Email& email) = 0;
};

// The mail-sending web service's endpoint; tests point it at a stand-in.
struct MailjetOptions {
  std::string send_url = "https://api.mailjet.com/v3/send";
};

// Whether a mail's recipient text names an address no mail goes to (the back end's blocked
// addresses); none when the runner is given no such check.
using BlockedCheck = std::function<bool(std::string_view recipients)>;

class EmailProcessor {
 public:
  // Builds the limiter and the sender and subscribes (not with type "nothing"). "Unknown email
  // type: %s\n"; the sender's construction error; the subscription's error.
  static Result<std::shared_ptr<EmailProcessor>> New(std::shared_ptr<service::SenderService> services,
                                                     std::shared_ptr<Registry> registry,
                                                     MailjetOptions mailjet = {}, BlockedCheck blocked = {});
  // One delivery: "fail to check email global limiter; error: ..." or "fail to send email; error: ...".
  // A mail to a blocked address is dropped (acknowledged, never sent): whoever published it, the
  // back end's own services or another program (zarnexdata's report scheduler), none goes there.
  Error Process(const Context& ctx, const model::Email& email);
  EmailSender& Sender() { return *sender_; }

 private:
  std::shared_ptr<service::SenderService> services_;
  std::shared_ptr<Registry> metrics_;
  std::unique_ptr<EmailSender> sender_;
  bool limit_ = true;
  std::shared_ptr<util::BucketRateLimiter> limiter_;
  BlockedCheck blocked_;
};

}  // namespace zc::jobrunner::sender
