// A directory server of one test's own: slapd on a free loopback port with a database made
// offline (slapadd) from a generated LDIF, so that a test may fill it with thousands of users,
// change it and kill it without touching the shared one.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/model/ldap.h"
#include "support/system.h"

namespace zc::appservices::user::testing {

class PrivateSlapd {
 public:
  // users: uid=userNNNNN under ou=people,dc=sync,dc=test; groups: cn=groupG under ou=groups, each
  // holding every user whose number modulo groups is G. readerLimit above 0 adds the account
  // cn=reader,dc=sync,dc=test (password "reader-secret"), which sees that many entries of any
  // search, paged or not, as slapd's own limits bound every account but the administrator.
  PrivateSlapd(int users, int groups, const std::string& prefix = "user", int readerLimit = 0) {
    static int n = 0;
    dir_ = fmt::format("{}/slapd-{}-{}", StateDir(), ::getpid(), n++);
    zc::testing::RunShell("rm -rf " + dir_ + " && mkdir -p " + dir_ + "/db");
    port_ = zc::testing::FreeLoopbackPort();
    std::ofstream conf(dir_ + "/slapd.conf");
    conf << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
         << "include /etc/ldap/schema/inetorgperson.schema\ninclude /etc/ldap/schema/nis.schema\n"
         << "include " << ZC_LDAP_SCHEMA << "\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
         << "pidfile " << dir_ << "/slapd.pid\ndatabase mdb\nmaxsize 1073741824\nsuffix \"dc=sync,dc=test\"\n"
         << "rootdn \"cn=admin,dc=sync,dc=test\"\nrootpw admin-secret\ndirectory " << dir_ << "/db\ndbnosync\n"
         << "index objectClass eq\nsizelimit unlimited\n";
    if (readerLimit > 0) conf << fmt::format("limits dn.exact=\"cn=reader,dc=sync,dc=test\" size={}\n", readerLimit);
    conf.close();
    std::ofstream ldif(dir_ + "/data.ldif");
    ldif << "dn: dc=sync,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: Sync\ndc: sync\n\n"
         << "dn: ou=people,dc=sync,dc=test\nobjectClass: organizationalUnit\nou: people\n\n"
         << "dn: ou=groups,dc=sync,dc=test\nobjectClass: organizationalUnit\nou: groups\n\n";
    if (readerLimit > 0) {
      ldif << "dn: cn=reader,dc=sync,dc=test\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
           << "cn: reader\nuserPassword: reader-secret\n\n";
    }
    for (int i = 0; i < users; ++i) {
      ldif << fmt::format("dn: uid={1}{0:05},ou=people,dc=sync,dc=test\nobjectClass: inetOrgPerson\nuid: {1}{0:05}\n"
                          "cn: User {0:05}\nsn: {0:05}\nuserPassword: pass-{0:05}\n\n",
                          i, prefix);
    }
    for (int g = 0; g < groups; ++g) {
      ldif << fmt::format("dn: cn=group{0},ou=groups,dc=sync,dc=test\nobjectClass: group\ncn: group{0}\nuid: group{0}\n"
                          "objectGUID: guid-{0:011}\n",
                          g);
      for (int i = g; i < users; i += groups) ldif << fmt::format("member: uid={}{:05},ou=people,dc=sync,dc=test\n", prefix, i);
      ldif << "\n";
    }
    ldif.close();
    auto add = zc::testing::RunShell(fmt::format("/usr/sbin/slapadd -q -f {0}/slapd.conf -l {0}/data.ldif 2>&1", dir_));
    if (add.status != 0) std::fprintf(stderr, "slapadd: %s\n", add.out.c_str());
    Start();
  }
  ~PrivateSlapd() {
    Kill();
    zc::testing::RunShell("rm -rf " + dir_);
  }

  // Returns once the server answers and has written its process id (it may answer first, and a
  // signal sent before then would reach nobody).
  void Start() {
    zc::testing::RunShell(fmt::format("/usr/sbin/slapd -f {0}/slapd.conf -h ldap://127.0.0.1:{1}/ 2>{0}/slapd.log", dir_, port_));
    for (int i = 0; i < 100; ++i) {
      if (zc::testing::ProcessAliveFromFile(dir_ + "/slapd.pid") &&
          zc::testing::RunShell(fmt::format("ldapsearch -x -H {} -b '' -s base >/dev/null 2>&1", URL())).status == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // SIGKILL: the server is gone at once, mid-answer.
  void Kill() {
    std::ifstream pidFile(dir_ + "/slapd.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) {
      ::kill(pid, SIGCONT);  // a frozen server must run to end
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 100 && zc::testing::ProcessAlive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unlink((dir_ + "/slapd.pid").c_str());
  }
  // SIGSTOP and SIGCONT: a server that takes connections (the kernel does) and answers nothing.
  // Returns once every thread of the server has stopped.
  void Freeze() {
    const pid_t pid = Signal(SIGSTOP);
    EXPECT_TRUE(pid > 0 && zc::testing::Eventually([pid] { return zc::testing::AllThreadsStopped(pid); }))
        << "slapd did not stop on SIGSTOP";
  }
  void Thaw() { Signal(SIGCONT); }
  // Runs ldapmodify with the given LDIF as the administrator.
  int Modify(const std::string& ldif) {
    std::ofstream f(dir_ + "/change.ldif");
    f << ldif;
    f.close();
    return zc::testing::RunShell(fmt::format("ldapmodify -x -H {} -D cn=admin,dc=sync,dc=test -w admin-secret -f {}/change.ldif 2>&1",
                                             URL(), dir_))
        .status;
  }

  std::string URL() const { return fmt::format("ldap://127.0.0.1:{}", port_); }
  int Port() const { return port_; }

  model::LdapSource Source(const std::string& name) const {
    model::LdapSource s;
    s.SourceName = name;
    s.LdapServerNetworkName = "127.0.0.1";
    s.Port = port_;
    s.AdminName = "cn=admin,dc=sync,dc=test";
    s.AdminPass = "admin-secret";
    s.SearchBaseDN = "dc=sync,dc=test";
    s.SearchFilter = "(objectClass=inetOrgPerson)";
    s.LdapAttrDN = "entryDN";
    s.LdapAttrUserLogin = "uid";
    s.LdapAttrUserName = "cn";
    return s;
  }

 private:
  // The process signalled (0: none known).
  pid_t Signal(int sig) {
    std::ifstream pidFile(dir_ + "/slapd.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0 && ::kill(pid, sig) == 0) return pid;
    return 0;
  }
  static std::string StateDir() {
    const char* s = std::getenv("ZC_STATE");
    return s && *s ? s : "/tmp";
  }
  std::string dir_;
  int port_ = 0;
};

}  // namespace zc::appservices::user::testing
