// The states in which a running redis-server still answers reads but refuses every write: its
// memory full under "maxmemory" with "noeviction", too few replicas for "min-replicas-to-write",
// and a failed snapshot with "stop-writes-on-bgsave-error". Each is brought about on a server of
// the test's own (through a client of its own) and lifted again.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/redis/client.h"
#include "support/system.h"

namespace zc::testing {

struct WriteRefusal {
  const char* name;
  const char* prefix;  // the refusal's error reply begins with it
};

inline const std::vector<WriteRefusal>& WriteRefusals() {
  static const std::vector<WriteRefusal> all = {
      {"out of memory", "OOM"},
      {"too few replicas", "NOREPLICAS"},
      {"failed snapshot", "MISCONF"},
  };
  return all;
}

namespace refusal_detail {

inline bool Ok(const redis::ClientPtr& c, const std::vector<std::string>& args) {
  return c->Do(Context::Background(), args).has_value();
}

inline std::string Info(const redis::ClientPtr& c, const std::string& section, const std::string& field) {
  auto r = c->Do(Context::Background(), {"INFO", section});
  if (!r) return "";
  const auto at = r->str.find(field + ":");
  if (at == std::string::npos) return "";
  const auto from = at + field.size() + 1;
  return r->str.substr(from, r->str.find_first_of("\r\n", from) - from);
}

// Where the server writes its snapshot.
inline std::string SnapshotFile(const redis::ClientPtr& c) {
  auto dir = c->Do(Context::Background(), {"CONFIG", "GET", "dir"});
  auto name = c->Do(Context::Background(), {"CONFIG", "GET", "dbfilename"});
  if (!dir || !name || dir->elements.size() != 2 || name->elements.size() != 2) return "";
  return dir->elements[1].str + "/" + name->elements[1].str;
}

// Whether a plain write is refused with the refusal's reply.
inline bool WritesRefused(const redis::ClientPtr& c, const WriteRefusal& w) {
  auto r = c->Do(Context::Background(), {"SET", "refusal:probe", "x"});
  return !r && r.error().Message().starts_with(w.prefix);
}

}  // namespace refusal_detail

// Puts the server that c reaches in the state w; true once a write is refused with its reply.
inline bool RefuseWrites(const redis::ClientPtr& c, const WriteRefusal& w) {
  using namespace refusal_detail;
  const std::string kind = w.prefix;
  if (kind == "OOM") {
    // A limit a little above what it holds now, then filled until it is full.
    const long used = std::atol(Info(c, "memory", "used_memory").c_str());
    if (used <= 0 || !Ok(c, {"CONFIG", "SET", "maxmemory-policy", "noeviction"}) ||
        !Ok(c, {"CONFIG", "SET", "maxmemory", std::to_string(used + (1 << 20))})) {
      return false;
    }
    // Filled until a write is refused; the limit is then set well below what it holds, as the
    // memory it uses for its clients' requests and answers moves it back and forth over the
    // limit by a little.
    for (int i = 0; i < 200; ++i) {
      if (Ok(c, {"SET", "refusal:filler:" + std::to_string(i), std::string(64 << 10, 'f')})) continue;
      const long full = std::atol(Info(c, "memory", "used_memory").c_str());
      return Ok(c, {"CONFIG", "SET", "maxmemory", std::to_string(full / 2)}) && WritesRefused(c, w);
    }
    return false;
  }
  if (kind == "NOREPLICAS") {
    return Ok(c, {"CONFIG", "SET", "min-replicas-to-write", "1"}) && WritesRefused(c, w);
  }
  // A snapshot fails while a folder stands where its file goes; writes are refused until one
  // succeeds or snapshots are switched off.
  const std::string file = SnapshotFile(c);
  std::error_code ec;
  if (file.empty() || !std::filesystem::create_directories(file + "/kept", ec)) return false;
  if (!Ok(c, {"CONFIG", "SET", "save", "3600 1"}) || !Ok(c, {"BGSAVE"})) return false;
  const bool failed = Eventually([&] {
    return Info(c, "persistence", "rdb_bgsave_in_progress") == "0" &&
           Info(c, "persistence", "rdb_last_bgsave_status") == "err";
  });
  return failed && WritesRefused(c, w);
}

// Lifts the state w on the server that c reaches; true once a write is taken again.
inline bool AcceptWrites(const redis::ClientPtr& c, const WriteRefusal& w) {
  using namespace refusal_detail;
  const std::string kind = w.prefix;
  bool lifted = false;
  if (kind == "OOM") lifted = Ok(c, {"CONFIG", "SET", "maxmemory", "0"});
  else if (kind == "NOREPLICAS") lifted = Ok(c, {"CONFIG", "SET", "min-replicas-to-write", "0"});
  else {
    lifted = Ok(c, {"CONFIG", "SET", "save", ""});
    std::error_code ec;
    if (const std::string file = SnapshotFile(c); !file.empty()) std::filesystem::remove_all(file, ec);
  }
  return lifted && Ok(c, {"SET", "refusal:probe", "x"}) && Ok(c, {"DEL", "refusal:probe"});
}

}  // namespace zc::testing
