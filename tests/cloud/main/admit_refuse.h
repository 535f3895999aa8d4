// The table the API tests run over operations: each with a caller it admits and one it refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json_keys.h"
#include "started_backend.h"

namespace zc::cloud::main {

struct AdmitRefuseCase {
  const char* op;
  std::string method, path, body;
  std::string allowed;  // the caller admitted
  int status;           // and the answer's status
  // The answer: its keys (of its first element for a list), "=" and the whole body, "[" for a list
  // of texts, "" for no body at all.
  std::string keys;
  std::string refused;  // a caller refused
  int refusedStatus;
  std::string refusedKey;
  std::string refusedBody = "";  // the refused request's body, when not the admitted one's
};

// For each case in order: the refusal first (it must change nothing and name none of the secrets),
// then the admitted request and its answer.
inline void CheckAdmitsAndRefuses(RunningBackend& b, const std::vector<AdmitRefuseCase>& cases,
                                  const std::vector<std::string_view>& secrets) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto no = b.Do(c.method, c.path, c.refused, c.refusedBody.empty() ? c.body : c.refusedBody);
    EXPECT_EQ(no.status, c.refusedStatus) << no.body;
    EXPECT_EQ(Key(no), c.refusedKey) << no.body;
    for (auto secret : secrets) EXPECT_EQ(no.body.find(secret), std::string::npos) << secret << " in " << no.body;
    auto yes = b.Do(c.method, c.path, c.allowed, c.body);
    EXPECT_EQ(yes.status, c.status) << yes.body;
    if (c.keys.starts_with("=")) {
      EXPECT_EQ(yes.body, c.keys.substr(1));
    } else if (c.keys == "[") {
      EXPECT_TRUE(yes.body.starts_with("[")) << yes.body;
    } else if (c.keys.empty()) {
      EXPECT_EQ(yes.body, "") << "a body-less answer";
      EXPECT_EQ(yes.Get("Content-Type"), "");
    } else {
      EXPECT_EQ(Keys(yes.body), c.keys) << yes.body;
    }
  }
}

}  // namespace zc::cloud::main
