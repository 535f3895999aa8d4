/*
 * Holds the build's identity, fixed at compile time by macros that the build may define, and
 * prints it as JSON. Both getters build their value on the first call and return that same object
 * afterwards.
 */
#include "cloud/assets/version.h"

#include "common/log.h"

#ifndef ZC_PLAN_KEY
#define ZC_PLAN_KEY ""
#endif
#ifndef ZC_BRANCH_NAME
#define ZC_BRANCH_NAME ""
#endif
#ifndef ZC_BUILD_NUMBER
#define ZC_BUILD_NUMBER ""
#endif
#ifndef ZC_REVISION_NUMBER
#define ZC_REVISION_NUMBER ""
#endif
#ifndef ZC_VERSION
#define ZC_VERSION "1.0"
#endif

namespace zc::cloud::assets {
namespace {

void AppendMember(std::string& out, const char* key, const std::string& value) {
  // The text starts as "{", size 1, so the first member gets no comma and later ones do.
  out += out.size() > 1 ? "," : "";
  zc::log::AppendJSONString(out, key);
  out += ':';
  zc::log::AppendJSONString(out, value);
}

}  // namespace

const VersionInfo& GetVersionInfo() {
  // Values are matched by position and all are strings, so a swapped pair would still compile.
  static const VersionInfo info{ZC_PLAN_KEY, ZC_BRANCH_NAME, ZC_BUILD_NUMBER, ZC_REVISION_NUMBER, ZC_VERSION};
  return info;
}

const VersionInfoShort& GetVersionInfoShort() {
  static const VersionInfoShort info{GetVersionInfo().BranchName, GetVersionInfo().BuildNumber};
  return info;
}

std::string ToJSON(const VersionInfo& v) {
  std::string out = "{";
  AppendMember(out, "PlanKey", v.PlanKey);
  AppendMember(out, "BranchName", v.BranchName);
  AppendMember(out, "BuildNumber", v.BuildNumber);
  AppendMember(out, "RevisionNumber", v.RevisionNumber);
  AppendMember(out, "Version", v.Version);
  return out + "}";
}

std::string ToJSON(const VersionInfoShort& v) {
  std::string out = "{";
  AppendMember(out, "BranchName", v.BranchName);
  AppendMember(out, "BuildNumber", v.BuildNumber);
  return out + "}";
}

}  // namespace zc::cloud::assets
