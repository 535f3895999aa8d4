// The texts the build fixes in every program: build plan, branch, build number, source revision
// and version. Set as CMake cache values (ZC_PLAN_KEY, ZC_BRANCH_NAME, ZC_BUILD_NUMBER,
// ZC_REVISION_NUMBER, ZC_VERSION); the revision is asked of git when not given.
#pragma once

#include <string_view>

namespace zc::buildinfo {

std::string_view PlanKey();
std::string_view RepositoryBranch();
std::string_view BuildNumber();
std::string_view RepositoryRevision();
std::string_view Version();

}  // namespace zc::buildinfo
