/*
 * Takes e-mails from the job queue and hands each to the one sender the configuration chose,
 * counting the outcome. EmailProcessor::New builds the limiter and the sender, then subscribes a
 * handler that calls Process; Process asks the blocked check first, the rate limiter second and
 * the sender last. The SMTP sender checks header values, has EmailBodyComposer build the MIME text
 * from templates and logos loaded at start, and passes it to smtp::Send, while the Mailjet sender
 * posts JSON through libcurl. Registry holds the delivery counters, those for pushes, SMS and
 * events included.
 */
#include "cloud/jobrunner/sender/email.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "cloud/jobrunner/sender/htmltmpl.h"
#include "cloud/jobrunner/service/service.h"
#include "cloud/util/contextutil.h"
#include "cloud/util/ratecontrol/ratecontrol.h"
#include "common/boostlib/json_parse.h"
#include "common/crypto/encryption.h"
#include "common/curltls/curltls.h"
#include "common/json/codec.h"
#include "common/log.h"
#include "common/metrics/metrics.h"
#include "common/smtp/smtp.h"
#include "common/unavailable.h"

namespace zc::jobrunner::sender {

namespace bj = boost::json;

// ---- metrics ----

struct Registry::Impl {
  // The counters below are shared pointers because reg and Impl hold the same objects: the
  // counting methods raise them through Impl, and Exposition and Value read them back through reg.
  metrics::Registry reg;
  std::shared_ptr<metrics::CounterVec> email_sent, push_sent, sms_sent, events_sent;
  std::shared_ptr<metrics::Single<metrics::Counter, metrics::Kind::Counter>> email_limited, push_limited, sms_limited;
};

namespace {
// An Error is true when it holds a failure, so an empty one counts as "ok".
std::string_view Status(const Error& err) { return err ? "error" : "ok"; }
using CounterMetric = metrics::Single<metrics::Counter, metrics::Kind::Counter>;
}  // namespace

Registry::Registry() : impl_(std::make_shared<Impl>()) {
  Impl& i = *impl_;
  i.reg.MustRegister(metrics::NewProcessCollector(), "jobrunner metrics");
  auto vec = [&](const char* name, const char* help, std::vector<std::string> labels) {
    auto v = std::make_shared<metrics::CounterVec>(metrics::Opts{.name = name, .help = help}, std::move(labels));
    return v;
  };
  auto single = [&](const char* name, const char* help) {
    return std::make_shared<CounterMetric>(metrics::Opts{.name = name, .help = help});
  };
  i.email_sent = vec("emails_sent_total", "Total emails processed by mj sender", {"status"});
  i.email_limited = single("emails_not_sent_over_global_rate_limit_total",
                           "Total emails not processed by sender, due to over global rate limit frequency");
  i.push_sent = vec("pushes_sent_total", "Total pushes processed by sender", {"status", "type"});
  i.push_limited = single("push_not_sent_over_global_rate_limit_total",
                          "Total pushes not processed by sender, due to over global rate limit frequency");
  i.sms_sent = vec("sms_sent_total", "Total sms processed by sms sender", {"status"});
  i.sms_limited = single("sms_not_sent_over_global_rate_limit_total",
                         "Total sms not processed by sender, due to over global rate limit frequency");
  // Made but not registered: it never reaches the output.
  i.events_sent = vec("events_sent_total", "Total events processed by events sender", {"status"});
  for (auto c : std::initializer_list<std::shared_ptr<metrics::Collector>>{
           i.email_sent, i.email_limited, i.push_sent, i.push_limited, i.sms_sent, i.sms_limited}) {
    i.reg.MustRegister(c, "jobrunner metrics");
  }
}

void Registry::EmailSent(const Error& err) { impl_->email_sent->WithLabelValues({Status(err)}).Inc(); }
// The star reaches the Single inside the shared pointer, and the arrow then reaches the Counter
// inside the Single.
void Registry::EmailNotSentOverGlobalRateLimit() { (*impl_->email_limited)->Inc(); }
void Registry::NotificationSent(std::string_view type, const Error& err) {
  // Label values go by position and must keep the order given at construction, status before type;
  // swapped, they would still count, but under the wrong labels.
  impl_->push_sent->WithLabelValues({Status(err), type}).Inc();
}
void Registry::PushNotSentOverGlobalRateLimit() { (*impl_->push_limited)->Inc(); }
void Registry::SMSSent(const Error& err) { impl_->sms_sent->WithLabelValues({Status(err)}).Inc(); }
void Registry::SmsNotSentOverGlobalRateLimit() { (*impl_->sms_limited)->Inc(); }
void Registry::EventsSent(const Error& err) { impl_->events_sent->WithLabelValues({Status(err)}).Inc(); }
std::string Registry::Exposition() const { return impl_->reg.Exposition(); }

// Reads through Gather, so it sees registered collectors only. Label values are compared by
// position and label names are not looked at. An unknown name or label set gives 0, the same as a
// counter that was never raised.
double Registry::Value(std::string_view name, std::vector<std::string_view> labels) const {
  for (const auto& f : impl_->reg.Gather()) {
    if (f.name != name) continue;
    for (const auto& s : f.samples) {
      // The sizes are compared first, so the loop below never indexes past the sample's labels.
      bool match = s.labels.size() == labels.size();
      for (size_t i = 0; match && i < labels.size(); ++i) match = s.labels[i].second == labels[i];
      if (match) return s.value;
    }
  }
  return 0;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// ---- message parts ----

namespace {

// text inside a quoted string: its quotes and backslashes escaped.
std::string QuotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash goes before the character it protects: a"b becomes a\"b, and a single
    // backslash becomes two.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string FormatRecipientHeader(std::string_view recipients) {
  std::string out;
  for (const auto& r : SplitRecipients(recipients)) {
    if (!out.empty()) out += ", ";
    // Only the quoted copy is escaped; the address between the angle brackets goes out as given.
    // SMTPSender has refused recipients with CR or LF before this runs.
    out += fmt::format("\"{}\" <{}>", QuotedText(r), r);
  }
  return out;
}

std::string DisplayName(std::string_view name) {
  std::string words = EncodeHeaderWord(name);
  // EncodeHeaderWord returns plain text unchanged, so a difference means that it encoded. Encoded
  // words must stay outside quotes, where mail readers would show them undecoded.
  if (words != name) return words;
  // A character that would end the name or split the header into more addresses ("Zarnex, Inc."
  // reads as two mailboxes, which mail services refuse in a From header).
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string_view::npos) return words;
  return "\"" + QuotedText(name) + "\"";
}

std::string EncodeHeaderWord(std::string_view text) {
  // A plain value this long still leaves room on its line (998 bytes) for the header's name.
  constexpr size_t kMostPlain = 900;
  // An encoded word holds at most 75 characters: its 12 marks and 60 Base64 ones, 45 bytes.
  constexpr size_t kMostWordBytes = 45;
  // Tab, CR, LF and DEL count as not plain, as do bytes from 0x80 up, whether char is signed or
  // not. Empty text is plain and comes back empty.
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain && text.size() <= kMostPlain) return std::string(text);
  std::string out;
  // Each pass writes one encoded word. A sequence is at most 4 bytes and a word takes 45, so n is
  // at least 1 and the loop moves on.
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    while (i + n < text.size()) {
      auto lead = static_cast<unsigned char>(text[i + n]);
      // The lead byte tells the length of its UTF-8 sequence; a stray continuation byte (0x80 to
      // 0xbf) counts as one byte.
      size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
      // A sequence cut off at the end of the text is shortened to the bytes present, so the span
      // encoded below stays inside it.
      len = std::min(len, text.size() - i - n);
      // Breaks before a sequence that would not fit whole. With 23 two-byte Cyrillic letters, 22
      // take 44 bytes and the next would make 46, so it opens the second word.
      if (n + len > kMostWordBytes) break;
      n += len;
    }
    // The line break needs the space after it, or the next line would be read as a new header.
    // Decoders drop white space between two encoded words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    // 45 bytes make 60 Base64 characters and 72 with the marks; the next whole group, 48 bytes,
    // would make 64 and 76, one past the limit.
    out += "=?UTF-8?b?" +
           encryption::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(text.data() + i), n)) + "?=";
    i += n;
  }
  return out;
}

// The width must not be 0: it is a divisor, and also the step of the loop. No line break follows
// the last chunk, so Compose adds its own.
std::string SplitBase64ToChunks(std::string_view b64, size_t width) {
  std::string out;
  // Room for the text and its line breaks: 150 characters at width 70 make three lines and two
  // breaks, within the 150 + 2 + 1 reserved.
  out.reserve(b64.size() + b64.size() / width + 1);
  for (size_t i = 0; i < b64.size(); i += width) {
    if (i) out += '\n';
    out += b64.substr(i, width);
  }
  return out;
}

// Returns the key that matched along with the template, because Compose takes the logo's locale
// from that key and not from the id asked for.
Result<std::pair<std::string, std::shared_ptr<const tmpl::Template>>> GetTemplate(const std::string& id,
                                                                                 const Templates& templates) {
  if (auto it = templates.find(id); it != templates.end()) return std::make_pair(id, it->second);
  // Counts slashes, so "reset.html" has 1 part and "de/reset.html" has 2. The composer's keys have
  // two parts, so an id with another number has no English counterpart to look for.
  size_t parts = 1 + static_cast<size_t>(std::count(id.begin(), id.end(), '/'));
  if (parts == 2) {
    // Only the part before the slash is replaced: "fr/reset.html" is looked up again as
    // "en/reset.html".
    const std::string en = "en/" + id.substr(id.find('/') + 1);
    if (auto it = templates.find(en); it != templates.end()) return std::make_pair(en, it->second);
    return Fail(NewError(fmt::format("no template found for {}", id)));
  }
  return Fail(NewError(fmt::format("wrong template name {}; number of parts after splitting: {}", id, parts)));
}

namespace {

// The three multiparts nest, mixed around alternative around related, and the names must differ so
// that a boundary line ends its own level and not another.
constexpr const char* kMixed = "delimiter_mixed_336";
constexpr const char* kAlternative = "delimiter_alternative_336";
constexpr const char* kRelated = "delimiter_related_336";
constexpr size_t kMaxTemplateDirFiles = 10000;
// 8 << 20 is 8388608 bytes, measured on the file itself; the Base64 kept in memory is a third
// larger.
constexpr uintmax_t kMaxLogoBytes = 8 << 20;

// The template variables as the templates name them: JSON keys in snake case become the field
// names ("confirm_link" -> "ConfirmLink", "otp" -> "OTP").
std::string FieldName(std::string_view key) {
  // Lowering first makes the result independent of the key's case: "Confirm_Link" also gives
  // "ConfirmLink". Capitals inside a word are lost, so "confirmLink" gives "Confirmlink".
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These two names do not follow the general rule, which would give "Otp" and "DownloadUrl".
  if (lower == "otp") return "OTP";
  if (lower == "download_url") return "DownloadURL";
  std::string out;
  bool up = true;
  for (char c : lower) {
    // An underscore is dropped and raises the next letter, so leading, trailing and repeated ones
    // leave no trace: "_a__b" becomes "AB".
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// Renames keys at every depth, in objects within arrays too, and copies other values unchanged.
// When two keys of one object become the same name, the later one wins.
bj::value ToFields(const bj::value& v) {
  if (v.is_object()) {
    bj::object out;
    for (const auto& kv : v.as_object()) out[FieldName(kv.key())] = ToFields(kv.value());
    return out;
  }
  if (v.is_array()) {
    bj::array out;
    for (const auto& e : v.as_array()) out.push_back(ToFields(e));
    return out;
  }
  return v;
}

// Sets err when the file cannot be opened and otherwise leaves it alone, so callers pass in an
// empty one. Binary mode keeps the bytes of a PNG as they are. An empty file gives an empty
// string.
std::string ReadFile(const std::filesystem::path& p, Error& err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    err = NewError(fmt::format("open {}: cannot read", p.string()));
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Loads everything or fails: one template that does not parse, or one logo that is too large,
// stops construction, and no partly filled composer is returned.
Result<std::shared_ptr<EmailBodyComposer>> EmailBodyComposer::New(const std::string& dir, std::string from_name,
                                                                 std::string from_email) {
  auto fail = [](const Error& e) { return Fail(Errorf("error init smtp sender with error: {}", e)); };
  if (dir.empty()) return fail(NewError("open : no such file or directory"));
  auto c = std::make_shared<EmailBodyComposer>();
  c->from_name_ = std::move(from_name);
  c->from_email_ = std::move(from_email);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail(NewError(fmt::format("open {}: not a directory", dir)));
  std::vector<std::filesystem::path> files;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none, ec), end;
  if (ec) return fail(NewError(fmt::format("open {}: {}", dir, ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(NewError(fmt::format("walk {}: {}", dir, ec.message())));
    if (it->is_regular_file(ec)) files.push_back(it->path());
    // Counts every regular file, not just templates and logos: 10000 are accepted and the next one
    // fails.
    if (files.size() > kMaxTemplateDirFiles) return fail(NewError("too many files in the template directory"));
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Each file is keyed by the folder that holds it.
    const std::string folder = f.parent_path().filename().string();
    const std::string name = f.filename().string();
    const size_t dot = name.rfind('.');
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Error err;
    // The extension must be in lower case, unlike the logo's name, which is compared lowered.
    // Files that are neither are passed over.
    if (dot != std::string::npos && name.substr(dot) == ".html") {
      std::string text = ReadFile(f, err);
      if (err) return fail(err);
      auto t = tmpl::Parse(name, text);
      if (!t) return fail(t.error());
      // Only the nearest folder enters the key: mail/de/reset.html is kept as "de/reset.html", and
      // a file directly in dir gets dir's own name as its locale.
      c->templates_[folder + "/" + name] = *t;
    } else if (lower == "logo.png") {
      // When the size cannot be read, file_size returns the largest uintmax_t, so that case is
      // refused here as well.
      if (std::filesystem::file_size(f, ec) > kMaxLogoBytes) return fail(NewError(f.string() + ": logo too large"));
      std::string bytes = ReadFile(f, err);
      if (err) return fail(err);
      // Encoded once at start, so that Compose only has to cut the text into lines for each mail.
      c->logos_[folder] = encryption::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
  }
  return c;
}

namespace {

// A text part's encoding header, blank line and content: as it is while it is 7-bit text whose
// every line fits in an SMTP line (998 bytes), else quoted-printable, so that a long line never
// makes the mail undeliverable, and a part with bytes above 127 (UTF-8 beyond ASCII: a Cyrillic
// name, a Korean template) is not labelled 7-bit and sent raw to relays that take 7 bits only.
void AppendTextPart(std::string& b, std::string_view text) {
  // The cast matters where char is signed: bytes above 127 would be negative there and the
  // comparison would find none.
  const bool seven_bit = std::ranges::none_of(text, [](char ch) { return static_cast<unsigned char>(ch) > 127; });
  if (seven_bit && smtp::LongestLine(text) <= 998) {
    b += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    b += text;
  } else {
    b += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    b += smtp::QuotedPrintable(text);
  }
  b += "\r\n";
}

}  // namespace

// Writes the message from the outside in and closes the boundaries from the inside out. It is
// const and builds into a local string, so an error partway leaves nothing behind. Header values
// are not checked here for line breaks; the caller does that beforehand.
Result<std::string> EmailBodyComposer::Compose(const model::Email& email) const {
  std::string b;
  b.reserve(4096);
  b += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n", kMixed);
  b += fmt::format("From: {} <{}>\n", DisplayName(from_name_), from_email_);
  b += fmt::format("To: {}\n", FormatRecipientHeader(email.Recipient));
  b += fmt::format("Subject: {}\n{}", EncodeHeaderWord(email.Subject), "MIME-Version: 1.0\r\n");
  b += fmt::format("\r\n--{}\r\n", kMixed);
  b += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n", kAlternative);
  b += fmt::format("\r\n--{}\r\n", kAlternative);
  b += "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n";
  if (email.Body && !email.Body->empty()) {
    AppendTextPart(b, *email.Body);
  } else {
    // A mail without text still gets its plain part, with no content. The line break that opens
    // the next boundary also supplies the blank line that ends these headers.
    b += "Content-Transfer-Encoding: 7bit\r\n";
  }
  // The HTML comes after the plain text because multipart/alternative lists its versions from
  // plainest to preferred, and readers show the last one they can.
  if (email.TemplateID) {
    b += fmt::format("\r\n--{}\r\n", kAlternative);
    // The related level ties the HTML to the logo, so that the HTML can show it by its Content-ID,
    // as "cid:logo.png".
    b += fmt::format("Content-Type: multipart/related; boundary=\"{}\"\r\n", kRelated);
    b += fmt::format("\r\n--{}\r\n", kRelated);
    b += "Content-Type: text/html; charset=UTF-8\r\n";
    auto found = GetTemplate(*email.TemplateID, templates_);
    if (!found) return Fail(found.error());
    // Without a payload, or with a JSON null, the template runs on an empty object.
    bj::value vars = bj::object();
    if (email.VarsPayload) {
      boost::system::error_code ec;
      bj::parse_options opts;
      // Deeper nesting is a parse error, which also bounds the recursion of ToFields.
      opts.max_depth = 64;
      bj::value v = zc::boostjson::Parse(*email.VarsPayload, ec, opts);
      if (ec) return Fail(NewError(fmt::format("failed decode template vars: {}", ec.message())));
      if (!v.is_object() && !v.is_null()) return Fail(NewError("failed decode template vars: not an object"));
      if (v.is_object()) vars = ToFields(v);
    }
    std::string html;
    if (Error err = found->second->Execute(html, vars); err) return Fail(err);
    AppendTextPart(b, html);
    // Taken from the key that matched: for "fr/reset.html" served by "en/reset.html" the locale is
    // "en", so text and logo belong together.
    const std::string locale = found->first.substr(0, found->first.find('/'));
    // A locale without a logo is no error; the related part then holds the HTML alone.
    if (auto logo = logos_.find(locale); logo != logos_.end()) {
      b += fmt::format("\r\n--{}\r\n", kRelated);
      b += "Content-Type: image/png; name=\"logo.png\"\r\n";
      b += "Content-Disposition: inline; filename=\"logo.png\"\r\n";
      b += fmt::format("Content-ID: <{}>\r\n", "logo.png");
      b += "Content-Transfer-Encoding: base64\r\n";
      b += "\r\n";
      b += SplitBase64ToChunks(logo->second, 70);
      b += "\r\n";
    }
    b += fmt::format("\r\n--{}--\r\n", kRelated);
  }
  b += fmt::format("\r\n--{}--\r\n", kAlternative);
  for (const auto& a : email.FileAttachments) {
    b += fmt::format("\r\n--{}\r\n", kMixed);
    b += fmt::format("Content-Type: {}; charset=\"utf-8\"\r\n", a.ContentType);
    b += "Content-Transfer-Encoding: base64\r\n";
    b += fmt::format("Content-Disposition: attachment;filename=\"{}\"\r\n", a.FileName);
    b += "\r\n";
    // The content arrives already in Base64 and is only cut into lines of 76 characters, the
    // longest MIME allows.
    b += SplitBase64ToChunks(a.Base64Content, 76);
    b += "\r\n";
  }
  b += fmt::format("\r\n--{}--\r\n", kMixed);
  return b;
}

// ---- senders ----

namespace {

// A header value may not start a new header line.
Error CheckHeaderSafe(const model::Email& e) {
  auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (bad(e.Subject)) return NewError("subject must not contain CR or LF");
  if (bad(e.Recipient)) return NewError("recipient must not contain CR or LF");
  for (const auto& a : e.FileAttachments) {
    // The file name is written between quotes, so a quote in it would end the value early. A
    // content type stands unquoted and may hold quotes of its own.
    if (bad(a.ContentType) || bad(a.FileName) || a.FileName.find('"') != std::string::npos) {
      return NewError("attachment header must not contain CR, LF or a quote");
    }
  }
  return Error();
}

// Serves both "smtp" and "smtps"; implicit_ decides the TLS mode, the envelope sender, the
// timeouts and the extra logging. The composer is only read when sending.
class SMTPSender final : public EmailSender {
 public:
  SMTPSender(bool implicit_tls, const config::EmailEnv& env, std::shared_ptr<EmailBodyComposer> composer,
             log::Logger log)
      : implicit_(implicit_tls), env_(env), composer_(std::move(composer)), log_(std::move(log)) {}

  std::string Type() const override { return implicit_ ? "smtps" : "smtp"; }

  Error Send(const Context& ctx, const model::Email& email) override {
    // Comes before anything is composed or sent, since Compose puts these values into header
    // lines.
    if (Error err = CheckHeaderSafe(email); err) return err;
    smtp::Message m;
    m.host = env_.SmtpServer;
    m.port = env_.SmtpPort;
    m.implicit_tls = implicit_;
    m.tls_skip_verify = env_.SmtpTLSSkipVerify;
    m.username = env_.SmtpUserName;
    m.password = env_.SmtpPassword;
    // The envelope uses the same split as the To header, so both name the same addresses.
    m.to = SplitRecipients(email.Recipient);
    if (implicit_) {
      // The SMTPS exchange: envelope sender is the login, a 10 s limit, one retry on a failed
      // connection.
      m.from = env_.SmtpUserName;
      m.timeout = std::chrono::seconds(10);
      m.connect_retries = 1;
      log_.WithFields({{"fromEmail", env_.From}, {"server", env_.SmtpServer}, {"username", env_.SmtpUserName},
                       {"recipient", email.Recipient}, {"subject", email.Subject},
                       {"skipVerify", env_.SmtpTLSSkipVerify}})
          .Info("sending a letter via SMTPS");
    } else {
      m.from = env_.From;
      // The server answers the end of the data once it has delivered or scanned the mail: a slow
      // answer is waited for, so that the mail is not sent twice for it. SMTP asks for 10 minutes;
      // a minute here, as a mail may wait its turn behind three such exchanges of the busy workers
      // in a row within the queue's acknowledgement wait (15 minutes, renewed every 5 while
      // the subscription moves on).
      m.data_reply_timeout = std::chrono::minutes(1);
    }
    // Composing comes before the connection: a missing template or bad variables end the try
    // without contacting the server.
    auto body = composer_->Compose(email);
    if (!body) return body.error();
    m.data = std::move(*body);
    Error err = smtp::Send(m);
    if (implicit_) {
      if (err) {
        log_.WithError(err).WithFields({{"recipient", email.Recipient}, {"subject", email.Subject}})
            .Error("error sending email via SMTPS");
        return Errorf("failed to send email via SMTPS: {}", err);
      }
      log_.WithFields({{"recipient", email.Recipient}, {"subject", email.Subject}})
          .Info("letter was successfully sent via SMTPS");
    }
    return err;
  }

 private:
  bool implicit_;
  config::EmailEnv env_;
  std::shared_ptr<EmailBodyComposer> composer_;
  log::Logger log_;
};

// Reports success without sending. New does not subscribe for this type, so only a direct call to
// Process or Send gets here.
class NothingSender final : public EmailSender {
 public:
  std::string Type() const override { return "nothing"; }
  Error Send(const Context&, const model::Email&) override { return Error(); }
};

// The write callback for libcurl. It keeps the first 4096 bytes of the answer for the error text
// and drops the rest, but must report the whole block as taken, or libcurl aborts the transfer.
// With 4000 bytes held and a block of 500, it appends 96 and returns 500.
size_t Discard(char* buf, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() < 4096) out->append(buf, std::min(size * n, 4096 - out->size()));
  return size * n;
}

// Sends the template's id and variables rather than composed HTML, so the local templates and
// logos play no part here.
class MailjetSender final : public EmailSender {
 public:
  MailjetSender(const config::EmailEnv& env, MailjetOptions opts) : env_(env), opts_(std::move(opts)) {}
  std::string Type() const override { return "mailjet"; }

  Error Send(const Context& ctx, const model::Email& email) override {
    bj::object msg;
    msg["FromEmail"] = env_.From;
    msg["FromName"] = env_.FromName;
    bj::array to;
    for (const auto& r : SplitRecipients(email.Recipient)) to.push_back(bj::object{{"Email", r}});
    msg["Recipients"] = std::move(to);
    msg["Subject"] = email.Subject;
    if (email.TemplateID) {
      msg["Mj-TemplateID"] = *email.TemplateID;
      msg["Mj-TemplateLanguage"] = "true";
      msg["MJ-TemplateErrorReporting"] = env_.ErrorReporter;
      msg["MJ-TemplateErrorDeliver"] = "deliver";
      if (email.VarsPayload) {
        boost::system::error_code ec;
        bj::value v = zc::boostjson::Parse(*email.VarsPayload, ec);
        // Stricter than the SMTP path: a JSON null is refused here, whereas Compose takes it as no
        // variables.
        if (ec || !v.is_object()) return NewError("failed decode template vars");
        // The keys go out as they came, without the renaming that ToFields does for the local
        // templates.
        msg["Vars"] = v;
      }
    }
    if (email.Body && !email.Body->empty()) msg["Text-part"] = *email.Body;
    if (!email.FileAttachments.empty()) {
      bj::array atts;
      for (const auto& a : email.FileAttachments) {
        atts.push_back(bj::object{{"Content-type", a.ContentType}, {"Filename", a.FileName}, {"content", a.Base64Content}});
      }
      msg["Attachments"] = std::move(atts);
    }
    // libcurl keeps only a pointer to the POST data, so this string has to live until
    // curl_easy_perform returns.
    const std::string body = bj::serialize(msg);
    // The handle is released on every way out of the function. The header list has no such owner
    // and is freed by hand below, once the transfer is over.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return NewError("curl: cannot initialise");
    CURL* c = curl.get();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string answer;
    curl_easy_setopt(c, CURLOPT_URL, opts_.send_url.c_str());
    // Keeps libcurl from using signals for its timeouts, which do not go well with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curltls::Apply(c);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, env_.MailjetApikey.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, env_.MailjetSecret.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    // The service away (no connection, no answer), over its rate or failing itself (429, 5xx) says
    // nothing of the mail, which may go later; another refusal is the mail's.
    auto away = [](std::string text) { return WrapWithText(std::move(text), {ErrUnavailable()}); };
    if (rc != CURLE_OK) {
      std::string text = fmt::format("mailjet: {}", curl_easy_strerror(rc));
      const bool unreached = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                             rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                             rc == CURLE_GOT_NOTHING;
      // The codes listed above mean the service was not reached or did not answer. Others, such as
      // a failed certificate check, come back as plain errors.
      return unreached ? away(std::move(text)) : NewError(std::move(text));
    }
    long status = 0;
    // A completed transfer returns CURLE_OK even when the HTTP status is an error, so the status
    // is looked at separately.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      std::string text = fmt::format("mailjet: status {}: {}", status, answer);
      // For example, 429 and 503 are marked as unavailable, while 400 and 401 are plain errors.
      return status == 429 || status >= 500 ? away(std::move(text)) : NewError(std::move(text));
    }
    return Error();
  }

 private:
  config::EmailEnv env_;
  MailjetOptions opts_;
};

// Process can also be called with a context that carries no logger; the standard one serves then.
log::Logger LoggerOf(const Context& ctx) {
  if (const auto* l = ctx.ValueAs<log::Logger>("loggerKey")) return *l;
  return log::StandardLogger();
}

}  // namespace

// ---- processor ----

Result<std::shared_ptr<EmailProcessor>> EmailProcessor::New(std::shared_ptr<service::SenderService> services,
                                                            std::shared_ptr<Registry> registry, MailjetOptions mailjet,
                                                            BlockedCheck blocked) {
  auto p = std::shared_ptr<EmailProcessor>(new EmailProcessor());
  p->blocked_ = std::move(blocked);
  const config::Config cfg = services->Config();
  p->services_ = services;
  p->metrics_ = std::move(registry);
  p->limit_ = cfg.RateLimit.Enabled;
  // Built even when limiting is switched off; limit_ alone decides whether Process asks it.
  p->limiter_ = util::InitRateLimiterOnBucketCounter(services->RedisClient(), services->Log(),
                                                      util::kEmailSenderGlobalLimiter, cfg.RateLimit.EmailRateBurstGlobal,
                                                      cfg.RateLimit.EmailRateLimitGlobal);
  const std::string& type = cfg.Email.Type;
  if (type == "smtp" || type == "smtps") {
    auto composer = EmailBodyComposer::New(cfg.Email.EmailTemplatePath, cfg.Email.FromName, cfg.Email.From);
    if (!composer) return Fail(composer.error());
    p->sender_ = std::make_unique<SMTPSender>(type == "smtps", cfg.Email, *composer, services->Log());
  } else if (type == "mailjet") {
    p->sender_ = std::make_unique<MailjetSender>(cfg.Email, std::move(mailjet));
  } else if (type == "nothing") {
    p->sender_ = std::make_unique<NothingSender>();
    // Returns before the subscription below, so with this type no mail is taken from the queue.
    return p;
  } else {
    return Fail(NewError(fmt::format("Unknown email type: {}\n", type)));
  }
  // The processor holds the services, so a handler that held the processor strongly could close a
  // circle that keeps both alive. The weak pointer leaves its lifetime to the caller of New.
  std::weak_ptr<EmailProcessor> weak = p;
  log::Logger logger = services->Log();
  Error err = services->QueueService()->OnEmail(
      cfg.Notifications.SendQueueConsumers, [weak, logger](const Context& ctx, const model::Email& email) -> Error {
        // The lock keeps the processor alive until this mail is done, even if its owner lets go of
        // it meanwhile.
        auto self = weak.lock();
        if (!self) return NewError("e-mail processor stopped");
        // Process takes its logger and request id from the context, so they are put there first.
        const Context c = util::ContextWithLoggerAndReqID(ctx, logger, util::GetXRequestIDFromCtx(ctx));
        return self->Process(c, email);
      });
  if (err) return Fail(err);
  return p;
}

Error EmailProcessor::Process(const Context& ctx, const model::Email& email) {
  // Stands before the limiter, so a blocked mail neither uses up the limit nor counts as sent. An
  // empty blocked_ means that no address is blocked.
  if (blocked_ && blocked_(email.Recipient)) {
    LoggerOf(ctx)
        .WithFields({{"email", email.ShortDescription()}, {"XRequestIDKey", util::GetXRequestIDFromCtx(ctx)}})
        .Info("email to a blocked address not sent");
    // Handled: the queue takes it as done and offers it no more.
    return Error();
  }
  // The limit counts mails, not tries: a mail tried before (its server was away) was admitted then,
  // and its tries while the server stays away would otherwise spend the limit, until it and the
  // mails after it were dropped as over it.
  if (limit_ && !queue::TriedBefore(ctx)) {
    Error err = limiter_->CheckRate(ctx, limiter_->Name());
    if (err) {
      // A mail over the limit is dropped on purpose; a limiter that failed may serve later.
      const bool over = Is(err, util::ErrBucketLimitExceededFirstTime()) || Is(err, util::ErrBucketLimitOverThreshold());
      // Counts only mails that were over the limit, not failures of the limiter. Neither case
      // reaches EmailSent, so "emails_sent_total" covers only mails handed to the sender.
      if (over) metrics_->EmailNotSentOverGlobalRateLimit();
      Error failed = Errorf("fail to check email global limiter; error: {}", err);
      return over ? zc::queue::Undeliverable(std::move(failed)) : failed;
    }
  }
  Error err = sender_->Send(ctx, email);
  log::Logger log = LoggerOf(ctx).WithFields({{"sender", sender_->Type()},
                                               {"email", email.ShortDescription()},
                                               {"XRequestIDKey", util::GetXRequestIDFromCtx(ctx)}});
  log::LogWithError(log, err, "email sending completed");
  // Counts tries, not mails: one that fails twice and then goes out adds two to "error" and one to
  // "ok".
  metrics_->EmailSent(err);
  if (err) return Errorf("fail to send email; error: {}", err);
  return Error();
}

}  // namespace zc::jobrunner::sender
