#include "cloud/configsync/model/model.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "common/json/codec.h"
#include "common/strings.h"

ZC_JSON_INSTANTIATE(zc::configsync::UnitStatistics);
ZC_JSON_INSTANTIATE(zc::configsync::GroupsConfigChangedEvent);

namespace zc::configsync {

std::string FormatUnitStatistics(const UnitStatistics& s) {
  return fmt::format("{{EventType:{} DomainID:{} UnitType:{} NodeName:{} ParameterName:{} ParameterValue:{} Timestamp:{}}}",
                     s.EventType, s.DomainID, s.UnitType, s.NodeName, s.ParameterName, s.ParameterValue,
                     s.Timestamp.FormatRFC3339Nano());
}

// ---- the group tree ----

// Depth first, the node before its children, children in order; with a stack of its own, as a
// VMS's tree may be deep enough to overflow a fiber's stack.
namespace {
template <class Match>
const GroupNode* Walk(const GroupNode* n, Match&& match) {
  std::vector<const GroupNode*> stack;
  if (n) stack.push_back(n);
  while (!stack.empty()) {
    const GroupNode* at = stack.back();
    stack.pop_back();
    if (match(at)) return at;
    const auto& kids = at->Children();
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return nullptr;
}
}  // namespace

bool GroupNode::HasChild(const GroupNode* n, std::string_view id) { return FindNode(n, id) != nullptr; }

const GroupNode* GroupNode::FindNode(const GroupNode* n, std::string_view id) {
  return Walk(n, [id](const GroupNode* at) { return at->GroupID == id; });
}

GroupNode* CFGroupTree::nodeFor(const std::string& id) {
  auto& slot = nodes_[id];
  if (!slot) slot = std::make_unique<GroupNode>();
  return slot.get();
}

bool CFGroupTree::closesLoop(GroupNode* node, GroupNode* p) {
  if (shared_children_ || node->parents_ > 0) {
    shared_children_ = true;
    return Walk(node, [p](const GroupNode* at) { return at == p; }) != nullptr;
  }
  // Every node has at most one parent, and node none yet: it heads its own tree, and p lies
  // below it exactly when the two are in one set.
  auto find = [](GroupNode* n) {
    GroupNode* top = n;
    while (top->set_ != top) top = top->set_;
    while (n->set_ != top) n = std::exchange(n->set_, top);
    return top;
  };
  GroupNode* a = find(node);
  GroupNode* b = find(p);
  if (a == b) return true;
  if (a->set_size_ < b->set_size_) std::swap(a, b);
  b->set_ = a;
  a->set_size_ += b->set_size_;
  return false;
}

void CFGroupTree::Add(const CFGroup& g) {
  indexed_ = false;
  const bool existed = nodes_.contains(g.GroupID);
  GroupNode* node = nodeFor(g.GroupID);
  if (!existed || node->GroupID.empty() || node->Name.empty()) {
    node->GroupID = g.GroupID;
    node->Name = g.Name.value_or("");
  }
  const std::string parent = g.Parent.value_or("");
  if (!parent.empty()) {
    GroupNode* p = nodeFor(parent);
    // A link that closes a loop (a group below itself) is left out: the walks would never end.
    if (!closesLoop(node, p)) {
      p->children_.push_back(node);
      ++node->parents_;
    }
  } else {
    root_ = node;
  }
}

void CFGroupTree::index() const {
  if (indexed_) return;
  first_level_.clear();
  if (root_) {
    first_level_[root_] = nullptr;
    // Each child of the root in order claims what lies below it and no earlier child claimed;
    // a node claimed earlier has all below it claimed too, so its branch is not walked again.
    for (const GroupNode* c : root_->children_) {
      std::vector<const GroupNode*> stack{c};
      while (!stack.empty()) {
        const GroupNode* at = stack.back();
        stack.pop_back();
        if (!first_level_.emplace(at, c).second) continue;
        for (const GroupNode* k : at->children_) stack.push_back(k);
      }
    }
  }
  indexed_ = true;
}

const GroupNode* CFGroupTree::FindNode(const CFGroupTree* t, std::string_view id) {
  if (!t) return nullptr;
  auto it = t->nodes_.find(std::string(id));
  if (it == t->nodes_.end() || it->second->GroupID != id) return nullptr;
  t->index();
  return t->first_level_.contains(it->second.get()) ? it->second.get() : nullptr;
}

const GroupNode* CFGroupTree::FindFirstLevel(const CFGroupTree* t, const std::vector<std::string>& ids) {
  if (!t) return nullptr;
  if (!t->root_) return &t->empty_;
  t->index();
  for (const auto& id : ids) {
    auto it = t->nodes_.find(id);
    if (it == t->nodes_.end() || it->second->GroupID != id) continue;
    auto at = t->first_level_.find(it->second.get());
    if (at != t->first_level_.end() && at->second) return at->second;
  }
  return t->root_;
}

// ---- access points ----

Result<std::string> GetAccessPointCommonPart(std::string_view access_point) {
  const auto last = access_point.rfind(':');
  if (last == std::string_view::npos || access_point.substr(0, last).find(':') == std::string_view::npos) {
    return Fail(Errorf("unexpected access point format for: {}", access_point));
  }
  return std::string(access_point.substr(0, last));
}

// ---- layout keys ----

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 digits of a hyphenated (8-4-4-4-12) or plain form; empty when it is neither.
std::string Digits(std::string_view s) {
  std::string out;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash) {
        if (s[i] != '-') return "";
        continue;
      }
      if (HexValue(s[i]) < 0) return "";
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
    }
    return out;
  }
  if (s.size() == 32) {
    for (char c : s) {
      if (HexValue(c) < 0) return "";
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
  }
  return "";
}

}  // namespace

Result<std::string> ParseLayoutUUID(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 45 && EqualFold(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Fail(Errorf("bad id format: {}", NewError(fmt::format("invalid UUID length: {}", text.size()))));
  }
  std::string d = Digits(s);
  if (d.empty()) return Fail(Errorf("bad id format: {}", NewError("invalid UUID format")));
  return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" + d.substr(20);
}

}  // namespace zc::configsync
