#include "cloud/services/user/ldap.h"

#include <ldap.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <functional>
#include <map>
#include <set>

#include "cloud/errors/apperror.h"
#include "cloud/util/errorsutil/errorsutil.h"
#include "common/fiber/fiber.h"
#include "common/sigpipe.h"

namespace zc::services::user {

namespace {

constexpr int kPageSize = 500;

std::string ResultText(int rc, const char* diag = nullptr) {
  std::string text = fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc));
  if (diag && *diag) text += fmt::format(": {}", diag);
  return text;
}

// An error carrying the LDAP result code.
class LdapError : public ErrorImpl {
 public:
  LdapError(int rc, std::string text) : rc_(rc), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int Code() const { return rc_; }

 private:
  int rc_;
  std::string text_;
};

Error NewLdapError(int rc, const char* diag = nullptr) { return Error(std::make_shared<LdapError>(rc, ResultText(rc, diag))); }

// A user entry of the directory's answer without the value of the source's DN or login attribute.
Error UserWithoutDN() {
  return apperror::NewValidationError(
      "error.ldap.user.has.empty.dn",
      "received ldap user has an empty DN value.\n\t\t\tPlease check LDAP server setting: \"attribute name for "
      "distinguishName\"");
}
Error UserWithoutLogin() {
  return apperror::NewValidationError(
      "error.ldap.user.has.empty.login",
      "received ldap user has an empty login value.\n\t\t\tPlease check LDAP server setting: \"attribute name "
      "for userLogin\"");
}

Error ColonJoin(std::string_view prefix, const Error& cause, const Error& keyErr) {
  return WrapWithText(fmt::format("{}: {}:{}", prefix, cause.Message(), keyErr.Message()), {cause, keyErr});
}

// A connection with a deadline. libldap bounds the TCP connect by its network time-out and each
// synchronous call by its operation time-out, but reads the TLS handshake of an ldaps://
// connection blocking and without a limit, and a slow peer can stretch one operation over many
// calls. A watchdog shuts the socket down when the deadline passes, which ends whatever libldap
// is waiting for; the error then reads as a time-out.
//
// Besides the operation's deadline, each wait for the directory's answer (a Waiting) has the
// stall limit: a directory that gives no answer within it is taken for gone, however much of the
// operation's time is left. Every message that arrives moves the wait's limit on.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(Clock::duration stall) : stall_(stall), watchdog_([this] { watch(); }) {}
  ~Conn() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    watchdog_.join();  // before the socket is closed: its number may be reused at once
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetDeadline(Clock::duration limit) {
    {
      std::lock_guard lock(mu_);
      deadline_ = Clock::now() + limit;
      limit_ = limit;
    }
    cv_.notify_all();
  }

  // One wait for the directory's answer, from the request sent to the answer read. The time the
  // caller spends between waits (on a page it was handed) counts against no stall limit.
  class Waiting {
   public:
    explicit Waiting(Conn& conn) : conn_(conn) {
      {
        std::lock_guard lock(conn_.mu_);
        conn_.waitUntil_ = Clock::now() + conn_.stall_;
      }
      conn_.cv_.notify_all();
    }
    ~Waiting() {
      std::lock_guard lock(conn_.mu_);
      conn_.waitUntil_.reset();
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    // A message arrived: the next one has the stall limit from now. Only ever later, so the
    // watchdog, waking at the earlier time, finds it moved and waits on.
    void Answered() {
      std::lock_guard lock(conn_.mu_);
      conn_.waitUntil_ = Clock::now() + conn_.stall_;
    }

   private:
    Conn& conn_;
  };

  // Called by libldap once the socket is connected, before any TLS handshake.
  static int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
    auto* self = static_cast<Conn*>(ctx->lc_arg);
    ber_socket_t fd = -1;
    if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1 && fd >= 0) {
      std::lock_guard lock(self->mu_);
      self->fd_ = fd;
      if (self->expired_) shutdown(fd, SHUT_RDWR);
    }
    return 0;
  }
  static void OnClose(LDAP*, Sockbuf*, ldap_conncb*) {}

  // The error of a failed libldap call: a time-out once a limit has passed.
  Error Err(int rc, const char* diag = nullptr) const {
    std::lock_guard lock(mu_);
    if (expired_) {
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(expiredLimit_).count();
      return NewLdapError(LDAP_TIMEOUT, fmt::format("no answer within {}s", limit).c_str());
    }
    return NewLdapError(rc, diag);
  }
  // Err with the diagnostic message libldap keeps on the handle.
  Error LastErr(int rc) const {
    char* diag = nullptr;
    ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag);
    Error err = Err(rc, diag);
    if (diag) ldap_memfree(diag);
    return err;
  }

  LDAP* ld = nullptr;
  ldap_conncb hooks{&Conn::OnConnect, &Conn::OnClose, this};

 private:
  void watch() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      std::optional<Clock::time_point> next = deadline_;
      Clock::duration limit = limit_;
      if (waitUntil_ && (!next || *waitUntil_ < *next)) {
        next = waitUntil_;
        limit = stall_;
      }
      if (next && Clock::now() >= *next) {
        expired_ = true;
        expiredLimit_ = limit;
        deadline_.reset();
        waitUntil_.reset();
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        continue;
      }
      if (next) cv_.wait_until(lock, *next);
      else cv_.wait(lock);
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  const Clock::duration stall_;
  std::optional<Clock::time_point> deadline_;
  Clock::duration limit_{};
  std::optional<Clock::time_point> waitUntil_;  // of the wait under way
  Clock::duration expiredLimit_{};  // the limit that passed
  int fd_ = -1;
  bool expired_ = false;
  bool stop_ = false;
  std::thread watchdog_;  // last: starts once the fields above stand
};

// Whether a failed call lost the directory (it stopped answering within a limit, or the
// connection went) rather than heard a refusal from it.
bool LostTheDirectory(const Error& err) {
  auto le = zc::As<LdapError>(err);
  return le && (le->Code() == LDAP_SERVER_DOWN || le->Code() == LDAP_TIMEOUT || le->Code() == LDAP_CONNECT_ERROR);
}

// A search the directory stopped answering, or whose connection went, says nothing of the query:
// the server could not be reached, as when it stalls at the bind.
Error LostDuringSearch(std::string_view prefix, const Error& cause) {
  return ColonJoin(prefix, cause, apperror::NewAppError("error.cant.connect.to.ldap.server", ""));
}

struct Entry {
  std::string dn;
  // attribute name as the server wrote it → values
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;

  // First value of the first attribute whose name matches without regard to case.
  std::string First(std::string_view name) const {
    for (const auto& [n, vals] : attrs) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) {
        return vals.empty() ? std::string() : vals.front();
      }
    }
    return {};
  }
  const std::vector<std::string>* All(std::string_view name) const {
    for (const auto& [n, vals] : attrs) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &vals;
    }
    return nullptr;
  }
  // Raw bytes of the first value of the attribute named exactly name.
  std::string Exact(std::string_view name) const {
    for (const auto& [n, vals] : attrs) {
      if (n == name) return vals.empty() ? std::string() : vals.front();
    }
    return {};
  }
};

void ReadEntries(LDAP* ld, LDAPMessage* res, std::vector<Entry>& out) {
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      std::vector<std::string> vals;
      if (berval** bv = ldap_get_values_len(ld, e, a)) {
        for (int i = 0; bv[i]; ++i) vals.emplace_back(bv[i]->bv_val, bv[i]->bv_len);
        ldap_value_free_len(bv);
      }
      entry.attrs.emplace_back(a, std::move(vals));
      ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
}

// The NULL-terminated attribute list of a search; it owns the names it points to.
class AttrList {
 public:
  explicit AttrList(std::vector<std::string> names) : names_(std::move(names)) {
    for (auto& n : names_) ptrs_.push_back(n.data());
    ptrs_.push_back(nullptr);
  }
  AttrList(const AttrList&) = delete;
  AttrList& operator=(const AttrList&) = delete;
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> names_;
  std::vector<char*> ptrs_;
};

// One search, its answer read message by message: the entries are appended to out and the
// closing result is handed back in *done (the caller frees it). The request and every message of
// the answer are one wait for the directory (Conn::Waiting), each message moving it on.
Error RunSearch(Conn& conn, const std::string& base, int scope, const std::string& filter, AttrList& attrs,
                LDAPControl** ctrls, int sizeLimit, std::vector<Entry>& out, LDAPMessage** done) {
  *done = nullptr;
  Conn::Waiting wait(conn);
  int msgid = 0;
  int rc = ldap_search_ext(conn.ld, base.c_str(), scope, filter.c_str(), attrs.data(), 0, ctrls, nullptr, nullptr,
                           sizeLimit, &msgid);
  if (rc != LDAP_SUCCESS) return conn.LastErr(rc);
  for (;;) {
    LDAPMessage* msg = nullptr;
    const int type = ldap_result(conn.ld, msgid, LDAP_MSG_ONE, nullptr, &msg);
    if (type <= 0) {
      if (msg) ldap_msgfree(msg);
      int code = LDAP_TIMEOUT;
      if (type < 0) ldap_get_option(conn.ld, LDAP_OPT_RESULT_CODE, &code);
      return conn.LastErr(code);
    }
    wait.Answered();
    if (type == LDAP_RES_SEARCH_ENTRY) ReadEntries(conn.ld, msg, out);
    if (type == LDAP_RES_SEARCH_RESULT) {
      *done = msg;
      return {};
    }
    ldap_msgfree(msg);  // an entry read, or a reference (referrals are not followed)
  }
}

// The outcome a search's closing result tells; ctrls, when given, receives its controls (the
// caller frees them).
Error ResultOf(Conn& conn, LDAPMessage* res, LDAPControl*** ctrls) {
  int code = LDAP_SUCCESS;
  char* diag = nullptr;
  const int rc = ldap_parse_result(conn.ld, res, &code, nullptr, &diag, nullptr, ctrls, 0);
  if (rc != LDAP_SUCCESS) code = rc;
  Error err = code == LDAP_SUCCESS ? Error() : conn.Err(code, diag);
  if (diag) ldap_memfree(diag);
  return err;
}

class LdapV3Impl final : public LdapRequester {
 public:
  LdapV3Impl(log::Logger log, std::string key, LdapOptions options)
      : log_(std::move(log)), key_(std::move(key)), options_(std::move(options)) {}

  Result<std::vector<model::LdapUser>> SearchLdapUsers(model::LdapSource source, int sizeLimit,
                                                       const UsersPage& onPage = {},
                                                       EntriesLacking lacking = EntriesLacking::kFail) override {
    return searchUsers(std::move(source), sizeLimit, options_.limits.listing, onPage, lacking);
  }

 private:
  Result<std::vector<model::LdapUser>> searchUsers(model::LdapSource source, int sizeLimit,
                                                   std::chrono::seconds opLimit, const UsersPage& onPage = {},
                                                   EntriesLacking lacking = EntriesLacking::kFail) {
    SigpipeGuard sigpipe;  // a peer that went away fails the call, not the process
    if (auto err = source.DecryptAdminPass(key_)) return Fail(Errorf("{} during SearchLdapUsers", err));
    auto conn = getLdapConn(source, opLimit);
    if (!conn) return Fail(errorsutil::WrapErr("failed get ldap conn", conn.error()));
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> attrs{source.LdapAttrDN, source.LdapAttrUserLogin, source.LdapAttrUserName.value_or("")};
    // Each page becomes users as it arrives: the directory's answer is held one page at a time.
    std::vector<model::LdapUser> out;
    Error bad;
    bool someDN = false, someLogin = false;  // whether any entry has one
    auto takePage = [&](std::vector<Entry>& page) -> bool {
      const size_t before = out.size();
      for (const auto& e : page) {
        model::LdapUser u{e.First(source.LdapAttrDN), e.First(source.LdapAttrUserLogin),
                          source.LdapAttrUserName ? e.First(*source.LdapAttrUserName) : std::string()};
        if (lacking == EntriesLacking::kFail && (u.DN.empty() || u.Login.empty())) {
          bad = u.DN.empty() ? UserWithoutDN() : UserWithoutLogin();
          return false;
        }
        someDN = someDN || !u.DN.empty();
        someLogin = someLogin || !u.Login.empty();
        out.push_back(std::move(u));
      }
      page.clear();
      if (onPage && out.size() > before) onPage(std::span<const model::LdapUser>(out).subspan(before));
      return true;
    };
    std::vector<Entry> entries;
    if (auto err = pagedSearch(**conn, source.SearchBaseDN, LDAP_SCOPE_SUBTREE, source.SearchFilter, attrs,
                               sizeLimit, entries, takePage);
        err && !bad) {
      // Reaching a limit ends a listing that asked for so many users. A search for every user
      // that the directory cuts at a limit of its own (slapd's "sizelimit" bounds paged searches
      // too) is a failure: a caller taking the answer as the whole directory would take the
      // users beyond the cut for gone.
      auto le = zc::As<LdapError>(err);
      if (!le || le->Code() != LDAP_SIZELIMIT_EXCEEDED || sizeLimit == 0) {
        if (LostTheDirectory(err)) return Fail(LostDuringSearch("failed execute users ldap search query", err));
        return Fail(apperror::NewErrLdapFailedUsersSearchQueryInternalServer(err));
      }
    }
    if (bad) return Fail(bad);
    // Entries none of which has a DN, or a login, tell of the setting rather than of an entry:
    // leaving them all out would take every user of the source for gone.
    if (!out.empty() && !someDN) return Fail(UserWithoutDN());
    if (!out.empty() && !someLogin) return Fail(UserWithoutLogin());
    log_.WithField("time passed", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count()))
        .WithField("user count limit", sizeLimit)
        .Debug("LdapLogKey ldap users search finished");
    return out;
  }

 public:
  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroups(model::LdapSource source,
                                                               EntriesLacking lacking = EntriesLacking::kFail) override {
    SigpipeGuard sigpipe;  // a peer that went away fails the call, not the process
    if (auto err = source.DecryptAdminPass(key_)) return Fail(Errorf("{} during SearchLdapGroups", err));
    auto conn = getLdapConn(source, options_.limits.listing);
    if (!conn) return Fail(errorsutil::WrapErr("failed get ldap conn", conn.error()));
    std::vector<Entry> entries;
    std::vector<std::string> attrs{source.LdapAttrDN, source.LdapAttrUserLogin, "objectGUID", "member"};
    if (auto err = pagedSearch(**conn, source.SearchBaseDN, LDAP_SCOPE_SUBTREE, "(objectClass=group)", attrs, 0,
                               entries)) {
      if (LostTheDirectory(err)) return Fail(LostDuringSearch("failed execute groups ldap search query", err));
      return Fail(apperror::NewErrLdapFailedGroupsSearchQueryInternalServer(err));
    }
    std::vector<model::LdapGroupInLdap> out;
    for (const auto& e : entries) {
      model::LdapGroupInLdap g;
      if (const auto* members = e.All("member")) {
        for (const auto& m : *members) g.Member.push_back({m, ""});
      }
      std::string guid = e.Exact("objectGUID");
      g.GUID.assign(guid.begin(), guid.end());
      g.DN = e.First(source.LdapAttrDN);
      g.Name = e.First(source.LdapAttrUserLogin);
      if (g.DN.empty() && lacking == EntriesLacking::kFail) {
        auto v = apperror::NewValidationError(
            "error.ldap.group.has.empty.dn",
            "received ldap group has an empty DN value.\n\t\t\tPlease check LDAP server setting: \"attribute name for "
            "distinguishName\"");
        return Fail(Errorf("failed verify LDAP group recieved from LDAP server, with error: {}", v));
      }
      out.push_back(std::move(g));
    }
    return out;
  }

  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroupsWithEnrichedMembers(model::LdapSource source) override {
    auto groups = SearchLdapGroups(source);
    if (!groups) return groups;
    std::set<std::string> dns;
    for (const auto& g : *groups) {
      for (const auto& m : g.Member) {
        if (!m.DN.empty()) dns.insert(m.DN);
      }
    }
    if (dns.empty()) return groups;
    auto logins = searchUsersByDNs(source, dns);
    if (!logins) return Fail(errorsutil::WrapErr("failed get logins for group members", logins.error()));
    for (auto& g : *groups) {
      for (auto& m : g.Member) {
        auto it = logins->find(m.DN);
        m.Login = it == logins->end() ? std::string() : it->second;
      }
    }
    return groups;
  }

  // A probe on the request of an administrator: bounded like a login, not like a sync.
  Error TestLdapConn(model::LdapSource source) override {
    if (auto users = searchUsers(std::move(source), 1, options_.limits.login); !users) {
      return Errorf("failed test LDAP conn with error: {}", users.error());
    }
    return {};
  }

  Result<model::LdapUser> FindUserByLogin(model::LdapSource source, const std::string& login) override {
    SigpipeGuard sigpipe;
    if (auto err = source.DecryptAdminPass(key_)) return Fail(Errorf("{} during FindUserByLogin", err));
    auto conn = getLdapConn(source, options_.limits.login);
    if (!conn) return Fail(errorsutil::WrapErr("failed get ldap conn", conn.error()));
    // The source's own filter and the login, which is escaped: a login cannot widen the search.
    const std::string& own = source.SearchFilter;
    const std::string filter =
        fmt::format("(&{}({}={}))", own.starts_with("(") ? own : "(" + own + ")", source.LdapAttrUserLogin,
                    EscapeFilterValue(login));
    std::vector<std::string> names{source.LdapAttrUserLogin, source.LdapAttrDN};
    if (source.LdapAttrUserName && !source.LdapAttrUserName->empty()) names.push_back(*source.LdapAttrUserName);
    AttrList attrs(names);
    std::vector<Entry> entries;
    if (auto err = plainSearch(**conn, source.SearchBaseDN, LDAP_SCOPE_SUBTREE, filter, attrs, entries)) {
      return Fail(Errorf("search failed for user: {} for ldap server with error: {} \n", filter, err));
    }
    if (entries.size() != 1) {
      return Fail(NewError(fmt::format("expected 1, received {} response for user: {} for ldap server", entries.size(), filter)));
    }
    const Entry& e = entries.front();
    return model::LdapUser{e.First(source.LdapAttrDN), e.First(source.LdapAttrUserLogin),
                           source.LdapAttrUserName ? e.First(*source.LdapAttrUserName) : std::string()};
  }

  Error UserIdentification(model::LdapSource source, const std::string& login, const std::string& dn,
                           const std::string& password) override {
    SigpipeGuard sigpipe;  // a peer that went away fails the call, not the process
    if (auto err = source.DecryptAdminPass(key_)) return Errorf("{} during UserIdentification", err);
    auto conn = getLdapConn(source, options_.limits.login);
    if (!conn) return errorsutil::WrapErr("failed get ldap conn", conn.error());
    std::string userDN = dn;
    if (userDN.empty()) {
      auto found = getUserDnByLogin(**conn, source, login);
      if (!found) return errorsutil::WrapErr("failed get user dn", found.error());
      userDN = std::move(*found);
    }
    if (auto err = simpleBind(**conn, userDN, password)) {
      Error failed = Errorf("failed login ldap user in ldap server, with login: {} with error: {}", login, err);
      // The directory refusing the password is a wrong password, as for any other user.
      auto le = zc::As<LdapError>(err);
      if (le && (le->Code() == LDAP_INVALID_CREDENTIALS || le->Code() == LDAP_UNWILLING_TO_PERFORM)) {
        return apperror::NewUnauthenticatedError("error.wrong.password", "wrong password", failed);
      }
      return failed;
    }
    return {};
  }

 private:
  static Error simpleBind(Conn& conn, const std::string& dn, const std::string& password) {
    if (password.empty()) return NewLdapError(LDAP_UNWILLING_TO_PERFORM, "empty password not allowed by the client");
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    Conn::Waiting wait(conn);
    int rc = ldap_sasl_bind_s(conn.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    return rc == LDAP_SUCCESS ? Error() : conn.LastErr(rc);
  }

  // Connects within the connect limit and binds the administrator; the connection has opLimit
  // from the connect on for the rest of the operation, and each of its waits the stall limit.
  Result<std::unique_ptr<Conn>> getLdapConn(const model::LdapSource& source, std::chrono::seconds opLimit) const {
    const std::string url = source.GetURL();
    auto conn = std::make_unique<Conn>(options_.limits.stall);
    auto connectErr = [&](const Error& cause) {
      return ColonJoin(fmt::format("failed init ldap conn to address {}", url), cause,
                       apperror::NewAppError("error.cant.connect.to.ldap.server", ""));
    };
    int rc = ldap_initialize(&conn->ld, url.c_str());
    if (rc != LDAP_SUCCESS) return Fail(connectErr(NewLdapError(rc)));
    int version = LDAP_VERSION3;
    ldap_set_option(conn->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(conn->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval net{static_cast<time_t>(options_.limits.connect.count()), 0};
    ldap_set_option(conn->ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    timeval op{static_cast<time_t>(opLimit.count()), 0};
    ldap_set_option(conn->ld, LDAP_OPT_TIMEOUT, &op);
    ldap_set_option(conn->ld, LDAP_OPT_CONNECT_CB, &conn->hooks);
    if (source.UseSSL) {
      int req = options_.skipTLSVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
      ldap_set_option(conn->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &req);
      if (!options_.caFile.empty()) ldap_set_option(conn->ld, LDAP_OPT_X_TLS_CACERTFILE, options_.caFile.c_str());
      int server = 0;
      ldap_set_option(conn->ld, LDAP_OPT_X_TLS_NEWCTX, &server);
    }
    conn->SetDeadline(options_.limits.connect);
    rc = ldap_connect(conn->ld);
    if (rc != LDAP_SUCCESS) return Fail(connectErr(conn->LastErr(rc)));
    conn->SetDeadline(opLimit);
    if (auto err = simpleBind(*conn, source.AdminName, source.AdminPass)) {
      // A bind the server never answered (it stalled past the limit, or the connection was
      // lost) says nothing of the credentials: the server could not be reached.
      return Fail(ColonJoin("failed authenticate admin into ldap server", err,
                            apperror::NewAppError(LostTheDirectory(err) ? "error.cant.connect.to.ldap.server"
                                                                        : "error.ldap.admin.credentials.do.not.work",
                                                  "")));
    }
    return conn;
  }

  // A subtree or base search, paged with the simple paged-results control; entries of every page
  // are appended, also those received before a failing page. sizeLimit (0: none) bounds the
  // entries of all pages together; reaching it with more pages to come answers "size limit
  // exceeded", as one unpaged search would. Every page asks with the same parameters, as the
  // control requires (slapd starts over when they change).
  // With onPage, each page is handed over once read (it may empty out; false stops the search).
  static Error pagedSearch(Conn& conn, const std::string& base, int scope, const std::string& filter,
                           const std::vector<std::string>& attrNames, int sizeLimit, std::vector<Entry>& out,
                           const std::function<bool(std::vector<Entry>&)>& onPage = {}) {
    AttrList attrs(attrNames);
    const size_t first = out.size();
    size_t taken = 0;  // entries handed to onPage
    std::string cookie;  // empty: the first page
    for (;;) {
      const size_t got = out.size() - first + taken;
      if (sizeLimit > 0 && got >= static_cast<size_t>(sizeLimit)) {
        out.resize(first + (sizeLimit - std::min<size_t>(taken, sizeLimit)));
        if (onPage && out.size() > first) onPage(out);
        return NewLdapError(LDAP_SIZELIMIT_EXCEEDED);
      }
      berval cookieVal{static_cast<ber_len_t>(cookie.size()), cookie.data()};
      LDAPControl* page = nullptr;
      int rc = ldap_create_page_control(conn.ld, kPageSize, &cookieVal, 0, &page);
      if (rc != LDAP_SUCCESS) return conn.Err(rc);
      LDAPControl* ctrls[] = {page, nullptr};
      LDAPMessage* res = nullptr;
      const size_t pageStart = out.size();
      Error err = RunSearch(conn, base, scope, filter, attrs, ctrls, sizeLimit, out, &res);
      ldap_control_free(page);
      // A page cut off before its result is no page: what came of it is dropped.
      if (!res) out.resize(pageStart);
      LDAPControl** resCtrls = nullptr;
      if (res) err = ResultOf(conn, res, &resCtrls);
      cookie.clear();
      if (!err && resCtrls) {
        if (LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, resCtrls, nullptr)) {
          ber_int_t count = 0;
          berval c{0, nullptr};
          if (ldap_parse_pageresponse_control(conn.ld, pr, &count, &c) == LDAP_SUCCESS && c.bv_len > 0) {
            cookie.assign(c.bv_val, c.bv_len);
          }
          if (c.bv_val) ber_memfree(c.bv_val);
        }
      }
      if (resCtrls) ldap_controls_free(resCtrls);
      if (res) ldap_msgfree(res);
      if (onPage) {
        if (sizeLimit > 0 && taken + (out.size() - first) > static_cast<size_t>(sizeLimit)) {
          out.resize(first + (sizeLimit - taken));
        }
        const size_t n = out.size() - first;
        if (!onPage(out)) return NewLdapError(LDAP_OTHER, "page refused");
        taken += n;
      }
      if (err) return err;
      if (cookie.empty()) return {};
    }
  }

  Result<std::map<std::string, std::string>> searchUsersByDNs(model::LdapSource source,
                                                              const std::set<std::string>& dns) const {
    SigpipeGuard sigpipe;
    if (auto err = source.DecryptAdminPass(key_)) return Fail(Errorf("{} during searchUsersByDNs", err));
    auto conn = getLdapConn(source, options_.limits.listing);
    if (!conn) return Fail(errorsutil::WrapErr("failed get ldap conn", conn.error()));
    std::map<std::string, std::string> out;
    AttrList attrs({source.LdapAttrUserLogin});
    for (const auto& dn : dns) {
      std::vector<Entry> entries;
      if (auto err = plainSearch(**conn, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, entries)) {
        // A member the directory has no entry for keeps an empty login; a directory that stopped
        // answering leaves every member after it unread, which is no listing.
        if (LostTheDirectory(err)) {
          return Fail(LostDuringSearch(fmt::format("failed get user login for DN {}", dn), err));
        }
        log_.WithField("dn", dn).WithField("error", err.Message()).Debug("LdapLogKey failed to get user login for DN, skipping");
        continue;
      }
      if (!entries.empty()) {
        std::string login = entries.front().First(source.LdapAttrUserLogin);
        if (!login.empty()) out[dn] = std::move(login);
      }
    }
    return out;
  }

  static Error plainSearch(Conn& conn, const std::string& base, int scope, const std::string& filter,
                           AttrList& attrs, std::vector<Entry>& out) {
    LDAPMessage* res = nullptr;
    if (auto err = RunSearch(conn, base, scope, filter, attrs, nullptr, 0, out, &res)) return err;
    Error err = ResultOf(conn, res, nullptr);
    ldap_msgfree(res);
    return err;
  }

  Result<std::string> getUserDnByLogin(Conn& conn, const model::LdapSource& source, const std::string& login) const {
    std::string filter = fmt::format("({}={})", source.LdapAttrUserLogin, EscapeFilterValue(login));
    AttrList attrs({source.LdapAttrDN, source.LdapAttrUserLogin});
    std::vector<Entry> entries;
    if (auto err = plainSearch(conn, source.SearchBaseDN, LDAP_SCOPE_SUBTREE, filter, attrs, entries)) {
      return Fail(Errorf("failed execute user search query for auth with erorr: {}", err));
    }
    if (entries.empty()) return Fail(NewError(fmt::format("user with login: {} not found on ldap server", login)));
    if (entries.size() > 1) {
      log_.Error(fmt::format("multiple entries found for same login: {}, count: {}", login, entries.size()));
      return Fail(apperror::ErrLdapLoginNotUnique());
    }
    return entries.front().dn;
  }

  log::Logger log_;
  std::string key_;
  LdapOptions options_;
};

}  // namespace

Result<model::LdapUser> LdapRequester::FindUserByLogin(model::LdapSource source, const std::string& login) {
  auto users = SearchLdapUsers(std::move(source), 0);
  if (!users) return Fail(users.error());
  std::vector<model::LdapUser> found;
  for (auto& u : *users) {
    if (u.Login == login) found.push_back(std::move(u));
  }
  if (found.size() != 1) {
    return Fail(NewError(fmt::format("expected 1, received {} response for user: {} for ldap server", found.size(), login)));
  }
  return std::move(found.front());
}

std::string EscapeFilterValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// libldap's calls block their thread: a fiber (a request of a blocking route) makes them on the
// worker pool.
class OnWorkerPool final : public LdapRequester {
 public:
  explicit OnWorkerPool(std::shared_ptr<LdapRequester> inner) : inner_(std::move(inner)) {}
  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroups(model::LdapSource source,
                                                               EntriesLacking lacking = EntriesLacking::kFail) override {
    return fiber::RunBlocking([&] { return inner_->SearchLdapGroups(std::move(source), lacking); });
  }
  Result<std::vector<model::LdapGroupInLdap>> SearchLdapGroupsWithEnrichedMembers(model::LdapSource source) override {
    return fiber::RunBlocking([&] { return inner_->SearchLdapGroupsWithEnrichedMembers(std::move(source)); });
  }
  Result<std::vector<model::LdapUser>> SearchLdapUsers(model::LdapSource source, int sizeLimit,
                                                       const UsersPage& onPage = {},
                                                       EntriesLacking lacking = EntriesLacking::kFail) override {
    return fiber::RunBlocking([&] { return inner_->SearchLdapUsers(std::move(source), sizeLimit, onPage, lacking); });
  }
  Error TestLdapConn(model::LdapSource source) override {
    return fiber::RunBlocking([&] { return inner_->TestLdapConn(std::move(source)); });
  }
  Error UserIdentification(model::LdapSource source, const std::string& login, const std::string& dn,
                           const std::string& password) override {
    return fiber::RunBlocking([&] { return inner_->UserIdentification(std::move(source), login, dn, password); });
  }
  // The client's own look-up, which asks the directory for the login alone.
  Result<model::LdapUser> FindUserByLogin(model::LdapSource source, const std::string& login) override {
    return fiber::RunBlocking([&] { return inner_->FindUserByLogin(std::move(source), login); });
  }

 private:
  std::shared_ptr<LdapRequester> inner_;
};

}  // namespace

std::shared_ptr<LdapRequester> NewLdapV3Impl(log::Logger logger, std::string sensitiveDataSecretKeyHex,
                                             LdapOptions options) {
  return std::make_shared<OnWorkerPool>(
      std::make_shared<LdapV3Impl>(std::move(logger), std::move(sensitiveDataSecretKeyHex), std::move(options)));
}

}  // namespace zc::services::user
