#include "cloud/service/site/fsm.h"

#include <map>
#include <utility>

namespace zc::service::site {

namespace {

struct Row {
  std::string_view event;
  std::initializer_list<std::string_view> from;
  std::string_view to;
};

// In this order; a later row for the same event and source replaces an earlier one.
constexpr std::string_view kNone = "";
const std::map<std::pair<std::string_view, std::string_view>, std::string_view>& Table() {
  static const auto* table = [] {
    const Row rows[] = {
        {"create", {kNone}, "creating"},
        {"success", {"creating"}, "active"},
        {"failed", {"creating"}, "not_created"},
        {"error", {"creating"}, "error"},
        {"recreate", {"not_created"}, "creating"},
        {"delete", {"not_created"}, "deleting"},
        {"update", {"active"}, "updating"},
        {"success", {"updating"}, "active"},
        {"failed", {"updating"}, "active"},
        {"error", {"updating"}, "error"},
        // A stopped container can be deleted too: a domain's clean-up must not stall on it.
        {"delete", {"active", "not_created", "error", "not_active"}, "deleting"},
        // A container that never came up goes at once, with no reply awaited.
        {"delete", {"not_created"}, "deleted"},
        {"success", {"deleting"}, "deleted"},
        {"error", {"deleting"}, "error"},
        {"deactivate", {"active"}, "deactivating"},
        {"failed", {"active"}, "error"},
        {"error", {"active"}, "error"},
        {"success", {"deactivating"}, "not_active"},
        {"failed", {"deactivating"}, "active"},
        {"activate", {"not_active"}, "activating"},
        {"success", {"activating"}, "active"},
        {"failed", {"activating"}, "not_active"},
        {"error", {"activating"}, "error"},
        {"encrypt", {"active"}, "encrypting"},
        {"success", {"encrypting"}, "active"},
        {"failed", {"encrypting"}, "active"},
    };
    auto* t = new std::map<std::pair<std::string_view, std::string_view>, std::string_view>();
    for (const auto& r : rows) {
      for (auto from : r.from) (*t)[{r.event, from}] = r.to;
    }
    return t;
  }();
  return *table;
}

}  // namespace

const Error& ErrStatusOperationNotAvailable() {
  static const Error& e = *new Error(NewError("the operation is not available for the current container status"));
  return e;
}

Result<std::string> ContainerStatusTransition(std::string_view status, std::string_view event) {
  const auto& t = Table();
  auto it = t.find({event, status});
  if (it == t.end()) return Fail(ErrStatusOperationNotAvailable());
  return std::string(it->second);
}

}  // namespace zc::service::site
