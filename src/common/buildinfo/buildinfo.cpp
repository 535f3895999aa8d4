/*
 * Hands out views of string literals fixed when this unit is compiled, so they stay valid for the
 * whole run; a macro the build leaves undefined takes its fallback here.
 */
#include "common/buildinfo/buildinfo.h"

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

namespace zc::buildinfo {

std::string_view PlanKey() { return ZC_PLAN_KEY; }
std::string_view RepositoryBranch() { return ZC_BRANCH_NAME; }
std::string_view BuildNumber() { return ZC_BUILD_NUMBER; }
std::string_view RepositoryRevision() { return ZC_REVISION_NUMBER; }
std::string_view Version() { return ZC_VERSION; }

}  // namespace zc::buildinfo
