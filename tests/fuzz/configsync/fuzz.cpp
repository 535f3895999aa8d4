// The first byte picks the input: 0 a layout key, 1 an access point, 2 a pushed unit list (the
// body of POST /unitsync) compared with stored units, 3 an agent's camera groups built into a tree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/configsync/handlers/boilerplate/api.h"
#include "cloud/configsync/handlers/convert.h"
#include "cloud/configsync/model/model.h"
#include "cloud/configsync/service/service.h"
#include "common/json/codec.h"
#include "fuzz/check.h"

namespace cs = zc::configsync;

namespace {

using zc::fuzz::Check;

// Builds new units on each call, so a change made through these shared pointers during one input
// can't reach the next.
cs::CFUnits Stored() {
  auto a = std::make_shared<cs::CFArchive>();
  a->ID = "00000000-0000-0000-0000-000000000001", a->VmsUid = "a1", a->NodeName = "n", a->Size = 1;
  auto d = std::make_shared<cs::CFDetector>();
  d->ID = "00000000-0000-0000-0000-000000000002", d->VmsUid = "d1", d->NodeName = "n", d->Type = "AVDetector";
  return {a, d};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte there is nothing to pick, and size - 1 below would wrap around to a
  // huge length.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto id = cs::ParseLayoutUUID(text);
      if (id) {
        // The canonical text is 32 hexadecimal digits and four hyphens, 36 characters.
        Check(id->size() == 36, "a layout key is not canonical");
        auto again = cs::ParseLayoutUUID(*id);
        Check(again && *again == *id, "a canonical layout key does not read back");
      }
      break;
    }
    case 1: {
      auto part = cs::GetAccessPointCommonPart(text);
      // The size test makes the prefix a proper one: a common part equal to the whole text fails
      // too.
      if (part) Check(text.starts_with(*part) && text.size() > part->size(), "the common part is not a prefix");
      break;
    }
    case 2: {
      cs::boilerplate::UnitDiffs body;
      // A true result is the decoding error, so malformed JSON ends the case before the diff.
      if (zc::json::UnmarshalInto(text, body)) break;
      auto diff = cs::handlers::ToRemoteUnitDiff(body);
      auto stored = Stored();
      auto d = cs::service::domainUnitsDiff(zc::Time::Now(), 1, diff, stored);
      // The null test comes first because GetType is called through the pointer.
      for (const auto& u : d.added) Check(u && (u->GetType() == "MultimediaStorage" || cs::IsDetectorType(u->GetType())), "an added unit of no kind");
      Check(d.removed.size() <= stored.size(), "more removed than stored");
      break;
    }
    case 3: {
      std::vector<cs::boilerplate::Group> groups;
      if (zc::json::UnmarshalInto(text, groups)) break;
      // Each group is added and then looked up, so the cap bounds the work one input can cause.
      if (groups.size() > 2000) break;
      cs::CFGroupTree tree;
      for (const auto& g : groups) {
        cs::CFGroup x;
        x.GroupID = g.GroupId;
        x.Name = g.Name;
        x.Parent = g.Parent;
        // Groups go in as the input orders them, so a child may come before its parent, and ids
        // may repeat or be empty.
        tree.Add(x);
      }
      for (const auto& g : groups) (void)cs::CFGroupTree::FindNode(&tree, g.GroupId);
      (void)cs::CFGroupTree::FindFirstLevel(&tree, {"a", "b"});
      break;
    }
  }
  return 0;
}
