// The face-list service over the migrated database, the uploader program on loopback and the
// back end's event bus.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "cloud/errors/store.h"
#include "cloud/service/face/face_world.h"
#include "cloud/util/timeutil.h"
#include "common/pg/tx.h"
#include "support/system.h"

namespace zc::service::face::testing {
namespace {

using Ids = std::vector<int64_t>;

TEST(FaceNames, FromFileNames) {
  struct Case {
    std::string file, name;
    std::optional<std::string> surname, department;
  } cases[] = {
      {"ivan_petrov_sales_dept.jpg", "Ivan", "Petrov", "Sales Dept"},
      {"photo.JPG", "Photo", std::nullopt, std::nullopt},
      {"a.b", "A", std::nullopt, std::nullopt},
      {"john smith.png", "John", "Smith", std::nullopt},
      {"ANNA.png", "Anna", std::nullopt, std::nullopt},
      {"a,,b__c.jpeg", "A", "B", "C"},
      {"dir.v2/mary.png", "Dir", "V2/Mary", std::nullopt},
      {"иван_петров.jpg", "Иван", "Петров", std::nullopt},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NamesFromFileName(c.file);
    EXPECT_EQ(got.Name, c.name) << c.file;
    EXPECT_EQ(got.Surname, c.surname) << c.file;
    EXPECT_EQ(got.Department, c.department) << c.file;
  }
}

TEST(FaceNames, PhotoTypesAndListNames) {
  EXPECT_TRUE(checkAndGetPartMIMEType("image/png", "a.png"));
  EXPECT_EQ(ErrOf(checkAndGetPartMIMEType("", "a.png")).Message(), "mimeType not set for file: a.png");
  for (const char* bad : {"image/jpeg; charset=x", "IMAGE/JPEG", "text/plain", "image/webp"}) {
    EXPECT_EQ(ErrOf(checkAndGetPartMIMEType(bad, "a")).Message(), "not accepted mimeType for file: a") << bad;
  }
  EXPECT_FALSE(faceListNameValidation(std::string(100, 'x')));
  EXPECT_EQ(KeyOf(faceListNameValidation(std::string(101, 'x'))), "error.face.list.name.too.long");
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "ж";
  EXPECT_FALSE(faceListNameValidation(cyrillic));
  EXPECT_EQ(KeyOf(faceListNameValidation(cyrillic + "ж")), "error.face.list.name.too.long");
  EXPECT_EQ(KeyOf(faceListNameValidation("")), "error.face.list.name.empty");
}

TEST_F(FaceTest, ListNamesAreUniquePerOwnerAmongLiveLists) {
  auto ctx = Ctx();
  auto first = NewList(kAnn, "  Staff  ");
  EXPECT_EQ(first.Name, "Staff");
  EXPECT_EQ(first.VmsID.size(), 36u);
  EXPECT_EQ(KeyOf(ErrOf(faces_->CreateFaceListDescription(*ctx, U(kAnn), "Staff", "", 0.5))),
            "error.face.list.already.exists");
  EXPECT_EQ(KeyOf(ErrOf(faces_->CreateFaceListDescription(*ctx, U(kAnn), "   ", "", 0.5))), "error.face.list.name.empty");
  EXPECT_TRUE(faces_->CreateFaceListDescription(*ctx, U(kAnn), "staff", "", 0.5));  // letter case differs
  EXPECT_TRUE(faces_->CreateFaceListDescription(*ctx, U(kBob), "Staff", "", 0.5));  // another owner
  auto other = NewList(kAnn, "Guests");
  // Renaming to its own name passes; to another live list's name does not.
  other.Description = "new";
  EXPECT_FALSE(faces_->UpdateFaceListDescription(*ctx, other));
  other.Name = "Staff";
  EXPECT_EQ(KeyOf(faces_->UpdateFaceListDescription(*ctx, other)), "error.face.list.already.exists");
  // Once deleted, its name is free again; the deletion of an unbound list announces no domain.
  announced_->Take();
  ASSERT_FALSE(faces_->DeleteFaceListDescription(*ctx, first));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{}});
  EXPECT_TRUE(faces_->CreateFaceListDescription(*ctx, U(kAnn), "Staff", "", 0.5));
}

TEST_F(FaceTest, WhoSeesAndMayChangeWhichLists) {
  auto ctx = Ctx();
  auto shared = NewList(kAnn, "Shared");
  auto own = NewList(kAnn, "Own");
  auto bobs = NewList(kBob, "Bob's");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {shared.ID}, {kNorth, kD1Node}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});

  auto seen = [&](int64_t user) {
    auto lists = faces_->GetFaceListDescriptions(*ctx, U(user));
    EXPECT_TRUE(lists) << lists.error().Message();
    std::vector<std::string> out;
    for (const auto& l : *lists) out.push_back(fmt::format("{}:{}:{}", l.List.Name, l.CanEdit, l.IsShared));
    return out;
  };
  // By name; a list shared through two nodes is listed once.
  EXPECT_EQ(seen(kAnn), (std::vector<std::string>{"Own:true:false", "Shared:true:true"}));
  EXPECT_EQ(seen(kBob), (std::vector<std::string>{"Bob's:true:false", "Shared:false:true"}));
  EXPECT_EQ(seen(kCid), (std::vector<std::string>{"Shared:true:true"}));
  EXPECT_EQ(seen(kNobody), std::vector<std::string>{});
  EXPECT_EQ(seen(kRoot), (std::vector<std::string>{"Bob's:true:false", "Own:true:false", "Shared:true:true"}));

  EXPECT_FALSE(faces_->UserHasAccessToFaceLists(*ctx, U(kBob), {}, true));
  EXPECT_FALSE(faces_->UserHasAccessToFaceLists(*ctx, U(kBob), {shared, bobs}, false));
  EXPECT_EQ(faces_->UserHasAccessToFaceLists(*ctx, U(kBob), {shared}, true), ErrUserHasNotAccessToFaceList());
  EXPECT_FALSE(faces_->UserHasAccessToFaceLists(*ctx, U(kCid), {shared}, true));
  EXPECT_EQ(faces_->UserHasAccessToFaceLists(*ctx, U(kCid), {own}, false), ErrUserHasNotAccessToFaceList());
  EXPECT_FALSE(faces_->UserHasAccessToFaceLists(*ctx, U(kRoot), {own, bobs}, true));

  // The VMS side learns the lists of a domain's owner.
  auto vms = faces_->GetFaceListsWMSIdsByUser(*ctx, kAnn);
  ASSERT_TRUE(vms);
  EXPECT_EQ(std::set<std::string>(vms->begin(), vms->end()), (std::set<std::string>{shared.VmsID, own.VmsID}));
}

TEST_F(FaceTest, BindingsNeedTheRightsOfListAndNode) {
  auto ctx = Ctx();
  auto anns = NewList(kAnn, "Ann's");
  auto bobs = NewList(kBob, "Bob's");
  // Bob may manage his own list's bindings but binds only where he holds canBindFaceListToDomainNode.
  EXPECT_EQ(KeyOf(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kBob), {bobs.ID}, {kNorth})),
            "error.no.permission.bind.list.to.domain.node");
  EXPECT_EQ(KeyOf(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kBob), {anns.ID}, {kNorth})),
            "error.has.not.access.to.face.list");
  EXPECT_EQ(KeyOf(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kNobody), {anns.ID}, {kNorth})),
            "user.has.not.required.global.permission");
  EXPECT_EQ(KeyOf(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {anns.ID}, {kNorth, 999})),
            "error.domain.node.not.found");
  EXPECT_EQ(KeyOf(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {999}, {kNorth})),
            "error.face.list.not.found");
  // A refused request binds nothing, also the pairs before the refusal.
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE face_list_id = {}", anns.ID)), 0);
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{});
  // The same node twice for an unbound pair breaks the one-live-binding rule: nothing is bound.
  EXPECT_TRUE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {anns.ID}, {kD1Node, kD1Node}));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE face_list_id = {}", anns.ID)), 0);

  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {anns.ID}, {kD1Node}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{1}});
  // A pair already bound writes nothing and names no domain, but stamps the list's change time.
  const int64_t before = Int(fmt::format("SELECT (extract(epoch FROM change_time) * 1000000)::bigint FROM face_list WHERE id = {}", anns.ID));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {anns.ID}, {kD1Node}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{}});
  EXPECT_GT(Int(fmt::format("SELECT (extract(epoch FROM change_time) * 1000000)::bigint FROM face_list WHERE id = {}", anns.ID)),
            before);
  auto nodes = faces_->GetFaceListBindedDomainNodeIDs(*ctx, U(kAnn), anns.ID);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, Ids{kD1Node});
  auto none = faces_->GetFaceListBindedDomainNodeIDs(*ctx, U(kBob), bobs.ID);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Removing bindings to a node the list is not bound to passes and names that node's domains.
  ASSERT_FALSE(faces_->DeleteFaceListBindingsForDomainNodeIDs(*ctx, U(kAnn), anns.ID, {kD1Node, kD2Node}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});
  nodes = faces_->GetFaceListBindedDomainNodeIDs(*ctx, U(kAnn), anns.ID);
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
  // Root manages any list's bindings.
  EXPECT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {bobs.ID}, {kEast}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{3}});
}

// A binding that meets a deletion of its node (held open in a transaction of its own until the
// binding waits for it) is refused as one of no node once the deletion commits, and binds nothing.
TEST_F(FaceTest, ABindingThatMeetsADeletionOfItsNodeIsRefused) {
  auto list = NewList(kRoot, "Met");
  auto tx = pg::Tx::Begin(store_->DBPool(), zc::Context());
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_FALSE((*tx)->RunScript(zc::Context(), fmt::format("UPDATE domain_nodes SET history_time = now() WHERE id = {}", kEast)));
  Error err;
  std::thread binder([&] {
    auto ctx = Ctx();
    err = faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {list.ID}, {kEast});
  });
  const bool met = zc::testing::Eventually([&] {
    return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 1;
  });
  EXPECT_FALSE((*tx)->Commit(zc::Context()));
  binder.join();
  EXPECT_TRUE(met) << "the binding did not wait for the held deletion";
  EXPECT_EQ(KeyOf(err), "error.domain.node.not.found") << err.Message();
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE face_list_id = {}", list.ID)), 0);
}

TEST_F(FaceTest, VMSServerPullsWhatChangedSinceItsVersion) {
  auto ctx = Ctx();
  model::Domain d1;
  d1.ID = 1;
  auto list = NewList(kAnn, "Watch");
  auto faces = AddFaces(list, {"ann_lee.png", "bob.png", "cid.png"});
  ASSERT_EQ(faces.size(), 3u);
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {list.ID}, {kNorth}));

  // From the zero version: the bound list and all its live faces, each with its photo's link.
  auto all = faces_->GetFacesDiff(*ctx, d1, Time{});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->ChangedLists.size(), 1u);
  EXPECT_EQ(all->ChangedLists[0].VmsID, list.VmsID);
  ASSERT_EQ(all->ChangedFaces.size(), 3u);
  for (const auto& f : all->ChangedFaces) {
    EXPECT_EQ(f.FaceListVmsID, list.VmsID);
    EXPECT_EQ(f.File.FileInfo.ShareLink.rfind("https://cloud.example.com/api/v1/uploader/file/", 0), 0u)
        << f.File.FileInfo.ShareLink;
  }
  EXPECT_TRUE(all->RemovedFaces.empty());
  EXPECT_TRUE(all->RemovedLists.empty());
  // Another domain outside the bound node sees nothing.
  model::Domain d3;
  d3.ID = 3;
  auto other = faces_->GetFacesDiff(*ctx, d3, Time{});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->ChangedLists.empty() && other->ChangedFaces.empty());

  // Nothing changed since: nothing to apply.
  Time version = all->Version;
  auto quiet = faces_->GetFacesDiff(*ctx, d1, version);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->ChangedLists.empty() && quiet->ChangedFaces.empty() && quiet->RemovedFaces.empty() &&
              quiet->RemovedLists.empty());

  // A face deleted and one moved out are removed; the one moved in is changed with a new VMS id.
  auto second = NewList(kAnn, "Second");
  ASSERT_FALSE(faces_->DeleteManyFaces(*ctx, U(kAnn), {faces[0]}));
  ASSERT_FALSE(faces_->MoveFaces(*ctx, U(kAnn), second.ID, {faces[1]}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {second.ID}, {kD1Node}));
  auto next = faces_->GetFacesDiff(*ctx, d1, version);
  ASSERT_TRUE(next) << next.error().Message();
  std::set<int64_t> removed;
  for (const auto& f : next->RemovedFaces) removed.insert(f.ID);
  EXPECT_EQ(removed, (std::set<int64_t>{faces[0], faces[1]}));
  ASSERT_EQ(next->ChangedLists.size(), 1u);
  EXPECT_EQ(next->ChangedLists[0].ID, second.ID);
  ASSERT_EQ(next->ChangedFaces.size(), 1u);
  EXPECT_EQ(next->ChangedFaces[0].FaceListID, second.ID);
  EXPECT_EQ(next->ChangedFaces[0].Name, "Bob");

  // A list whose binding ends is removed, with the faces of it removed in the window; a list still
  // bound through another node is not.
  version = next->Version;
  ASSERT_FALSE(faces_->DeleteFaceListBindingsForDomainNodeIDs(*ctx, U(kAnn), list.ID, {kNorth}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {second.ID}, {kNorth}));
  ASSERT_FALSE(faces_->DeleteFaceListBindingsForDomainNodeIDs(*ctx, U(kAnn), second.ID, {kNorth}));
  auto unbound = faces_->GetFacesDiff(*ctx, d1, version);
  ASSERT_TRUE(unbound);
  ASSERT_EQ(unbound->RemovedLists.size(), 1u);
  EXPECT_EQ(unbound->RemovedLists[0].ID, list.ID);
  ASSERT_EQ(unbound->ChangedLists.size(), 1u);
  EXPECT_EQ(unbound->ChangedLists[0].ID, second.ID);

  // Deleting a list removes it with its faces from every server that still reached it.
  version = unbound->Version;
  ASSERT_FALSE(faces_->DeleteFaceListDescription(*ctx, second));
  auto gone = faces_->GetFacesDiff(*ctx, d1, version);
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->RemovedLists.size(), 1u);
  EXPECT_EQ(gone->RemovedLists[0].ID, second.ID);
  ASSERT_EQ(gone->RemovedFaces.size(), 1u);
  EXPECT_EQ(gone->RemovedFaces[0].FaceListID, second.ID);
}

TEST_F(FaceTest, BulkUploadSkipsBadPartsAndChecksTheQuota) {
  auto list = NewList(kAnn, "Upload");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*Ctx(), U(kAnn), {list.ID}, {kD1Node}));
  announced_->Take();
  const std::string png = Photo("png"), jpg = Photo("jpg"), gif = Photo("gif");
  MemoryParts parts({{"ivan_petrov_sales.png", "image/png", png},
                     {"mary.jpg", "image/jpeg", jpg},
                     {"anim.gif", "image/gif", gif},
                     {"notes.txt", "text/plain", "hello"},
                     {"param.jpg", "image/jpeg; q=1", jpg},
                     {"fake.png", "image/png", "this is not a picture"}});
  auto [ctx, audit] = AuditCtx();
  auto made = faces_->BulkCreateFaces(*ctx, parts, list, 1000);
  ASSERT_TRUE(made) << made.error().Message();
  // The two parts of unaccepted types have no result; the broken picture is a failed one.
  std::map<std::string, bool> failed;
  for (const auto& r : *made) failed[r.Filename] = r.IsFailed;
  EXPECT_EQ(failed, (std::map<std::string, bool>{
                        {"anim.gif", false}, {"fake.png", true}, {"ivan_petrov_sales.png", false}, {"mary.jpg", false}}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{1}});
  EXPECT_EQ(audit->Parameters.GetFieldAsString("listName"), "Upload");

  auto page = faces_->ListFaceDescriptions(*ctx, U(kAnn), list.ID, {});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->second, 3);
  std::set<std::string> names;
  for (const auto& f : page->first) {
    names.insert(f.Name + "/" + f.Surname.value_or("-") + "/" + f.Department.value_or("-"));
    // Stored converted to JPEG, charged to the list's owner by the bytes received.
    EXPECT_EQ(f.File.FileInfo.UserID, std::optional<int64_t>(kAnn));
    EXPECT_FALSE(f.File.FileInfo.PreviewLink.empty());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Ivan/Petrov/Sales", "Mary/-/-", "Anim/-/-"}));
  EXPECT_EQ(Int("SELECT daily_used FROM storage_quota WHERE user_id = 101"),
            static_cast<int64_t>(png.size() + jpg.size() + gif.size()));

  // A declared length over the owner's quota fails before any part is read.
  MemoryParts more({{"x.png", "image/png", png}});
  EXPECT_FALSE(faces_->BulkCreateFaces(*ctx, more, list, 60'000'000));
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face WHERE face_list_id = {}", list.ID)), 3);

  // A part over the photo bound ends the upload with 413 before it is read whole.
  MemoryParts huge({{"big.png", "image/png", std::string(kMaxFacePhotoBytes + 1, 'x')}});
  auto refused = faces_->BulkCreateFaces(*ctx, huge, list, 1000);
  ASSERT_FALSE(refused);
  auto limit = As<apperror::LimitExceededError>(refused.error());
  ASSERT_TRUE(limit);

  // A body without parts gives no result and still announces the list's domains.
  MemoryParts empty({});
  auto nothing = faces_->BulkCreateFaces(*ctx, empty, list, 0);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{1}});
}

// The parts of a large upload, made as they are read, each with a name the upload facade refuses
// before any transfer (so each part's creation costs its thread's work alone). Every few hundred
// parts it notes the process's memory mappings: a thread's stack kept per part grows them by two a
// part, up to the kernel's limit, where the process aborts.
class ManyParts final : public UploadParts {
 public:
  explicit ManyParts(size_t count) : count_(count) {}
  Result<std::optional<UploadPart>> Next() override {
    if (next_ % 250 == 0 || next_ == count_) Note();
    if (next_ >= count_) return std::optional<UploadPart>();
    name_ = std::to_string(next_++) + std::string(300, 'n') + ".jpg";
    body_ = std::make_unique<io::ViewReader>(std::string_view("\xff\xd8\xffx"));
    return std::optional<UploadPart>(UploadPart{.FileName = name_, .ContentType = "image/jpeg", .Body = body_.get()});
  }
  int Growth() const { return most_ - first_; }

 private:
  void Note() {
    const int now = zc::testing::MappingsOfTheProcess();
    if (first_ < 0) first_ = now;
    most_ = std::max(most_, now);
  }
  size_t count_, next_ = 0;
  int first_ = -1, most_ = 0;
  std::string name_;
  std::unique_ptr<io::ViewReader> body_;
};

TEST_F(FaceTest, ABulkUploadOfManyPartsHoldsAFewThreadsWhateverItsSize) {
  auto list = NewList(kAnn, "Many");
  ASSERT_GT(zc::testing::MappingsOfTheProcess(), 0);
  constexpr size_t kParts = 10'000;
  ManyParts parts(kParts);
  // Quiet: each refused part is a line of its own.
  auto quiet = appcontext::NewAppContext(Context(), log::Logger(log::StderrSink(), log::Level::Panic));
  auto made = faces_->BulkCreateFaces(*quiet, parts, list, 1000);
  ASSERT_TRUE(made) << made.error().Message();
  // One answer per part, as with a few parts: each refused alone.
  ASSERT_EQ(made->size(), kParts);
  std::set<std::string> names;
  for (const auto& r : *made) {
    EXPECT_TRUE(r.IsFailed) << r.Filename;
    names.insert(r.Filename);
  }
  EXPECT_EQ(names.size(), kParts);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face WHERE face_list_id = {}", list.ID)), 0);
  // The mappings stay those of the few threads at work, far from two a part.
  EXPECT_LT(parts.Growth(), 1000) << "mappings grew with the parts";
}

TEST_F(FaceTest, ListingFiltersSortsAndPages) {
  auto ctx = Ctx();
  auto list = NewList(kAnn, "Page");
  auto ids = AddFaces(list, {"a.png", "b.png", "c.png", "d.png"});
  ASSERT_EQ(ids.size(), 4u);
  Exec(fmt::format("UPDATE face SET comment = '50% off' WHERE id = {}", ids[0]));
  Exec(fmt::format("UPDATE face SET comment = '500' WHERE id = {}", ids[1]));
  Exec(fmt::format("UPDATE face SET title = 'x_y' WHERE id = {}", ids[2]));
  Exec(fmt::format("UPDATE face SET title = 'xzy' WHERE id = {}", ids[3]));
  auto names = [&](const std::string& filter, const std::string& sort, int64_t limit) {
    model::FacesListParams p;
    p.MetaFilter = filter;
    p.SortBy = {sort};
    p.SetLimit(limit);
    auto page = faces_->ListFaceDescriptions(*ctx, U(kAnn), list.ID, p);
    EXPECT_TRUE(page) << page.error().Message();
    std::string out = std::to_string(page->second) + ":";
    for (const auto& f : page->first) out += f.Name;
    return out;
  };
  EXPECT_EQ(names("50%", "name", 20), "1:A");
  EXPECT_EQ(names("_", "name", 20), "1:C");
  EXPECT_EQ(names("", "-name", 2), "4:DC");
  EXPECT_EQ(names("", "name", 20), "4:ABCD");
  EXPECT_EQ(names("nobody", "name", 20), "0:");
  // Only the user's lists or those shared with him are listed.
  EXPECT_EQ(KeyOf(ErrOf(faces_->ListFaceDescriptions(*ctx, U(kBob), list.ID, {}))), "error.forbidden");
  EXPECT_TRUE(store::IsPGNoRowsErr(ErrOf(faces_->ListFaceDescriptions(*ctx, U(kAnn), 999999, {}))));

  // Faces of one sort value (no department, no comment, one upload's time): page after page,
  // each face is listed once.
  auto crowd = NewList(kAnn, "Crowd");
  std::vector<std::string> photos;
  for (int i = 0; i < 40; ++i) photos.push_back("p" + std::to_string(i) + ".png");
  auto crowd_ids = AddFaces(crowd, photos);
  ASSERT_EQ(crowd_ids.size(), 40u);
  Exec(fmt::format("UPDATE file_info SET create_time = '2024-03-01 10:00:00+00' WHERE id IN (SELECT file_info_id "
                   "FROM face WHERE face_list_id = {})",
                   crowd.ID));
  for (const std::string sort : {"", "department", "-comment", "uploadedTime"}) {
    SCOPED_TRACE(sort);
    std::map<int64_t, int> seen;
    for (int64_t offset = 0; offset < 42; offset += 6) {
      model::FacesListParams p;
      if (!sort.empty()) p.SortBy = {sort};
      p.SetLimit(6);
      p.SetOffset(offset);
      auto page = faces_->ListFaceDescriptions(*ctx, U(kAnn), crowd.ID, p);
      ASSERT_TRUE(page) << page.error().Message();
      for (const auto& f : page->first) ++seen[f.ID];
    }
    EXPECT_EQ(seen.size(), 40u);
    for (int64_t id : crowd_ids) EXPECT_EQ(seen[id], 1) << id;
  }
}

TEST_F(FaceTest, ChangingMovingAndDeletingFaces) {
  auto list = NewList(kAnn, "Main");
  auto target = NewList(kAnn, "Target");
  auto bobs = NewList(kBob, "Bob's");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*Ctx(), U(kAnn), {list.ID}, {kNorth}));
  auto ids = AddFaces(list, {"ann.png", "bob.png"});
  ASSERT_EQ(ids.size(), 2u);
  announced_->Take();

  // A change writes only what is given, with its values before and after in the audit record.
  {
    auto [ctx, audit] = AuditCtx();
    model::FaceMetaParams meta;
    meta.Surname = "Lee";
    meta.Age = 30;
    ASSERT_FALSE(faces_->UpdateFaceDescription(*ctx, list, ids[0], meta));
    auto face = faces_->GetFaceDescriptionByFaceID(*ctx, ids[0]);
    ASSERT_TRUE(face);
    EXPECT_EQ(face->Name, "Ann");
    EXPECT_EQ(face->Surname, std::optional<std::string>("Lee"));
    EXPECT_EQ(face->Age, std::optional<int64_t>(30));
    EXPECT_EQ(audit->PreviousParameters.GetFieldAsString("surname"), "");
    EXPECT_EQ(audit->Parameters.GetFieldAsString("surname"), "Lee");
    EXPECT_EQ(audit->Parameters.Members().count("name"), 1u);
    EXPECT_TRUE(audit->Parameters.GetField("name").IsNull());
    EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});
    // No field: nothing written, the domains announced all the same.
    ASSERT_FALSE(faces_->UpdateFaceDescription(*ctx, list, ids[0], {}));
    EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});
  }
  auto ctx = Ctx();
  EXPECT_EQ(KeyOf(ErrOf(faces_->GetFaceDescriptionByFaceID(*ctx, 999999))), "error.not.found");

  // Moves: the old face stays behind removed, a new face with a new VMS id is in the target.
  EXPECT_EQ(KeyOf(faces_->MoveFaces(*ctx, U(kAnn), target.ID, {999999})), "error.not.found.source.lists");
  EXPECT_EQ(KeyOf(faces_->MoveFaces(*ctx, U(kAnn), 999999, {ids[1]})), "error.not.found.destination.list");
  EXPECT_EQ(KeyOf(faces_->MoveFaces(*ctx, U(kAnn), bobs.ID, {ids[1]})), "error.permission.denied.edit.lists");
  EXPECT_EQ(KeyOf(faces_->MoveFaces(*ctx, U(kNobody), target.ID, {ids[1]})), "user.has.not.required.global.permission");
  auto before = faces_->GetFaceDescriptionByFaceID(*ctx, ids[1]);
  ASSERT_TRUE(before);
  {
    auto [actx, audit] = AuditCtx();
    ASSERT_FALSE(faces_->MoveFaces(*actx, U(kAnn), target.ID, {ids[1]}));
    EXPECT_EQ(audit->Parameters.GetFieldAsString("movedFromList"), "Main");
    EXPECT_EQ(audit->Parameters.GetFieldAsString("movedToList"), "Target");
  }
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});
  EXPECT_EQ(KeyOf(ErrOf(faces_->GetFaceDescriptionByFaceID(*ctx, ids[1]))), "error.not.found");
  auto moved = faces_->ListFaceDescriptions(*ctx, U(kAnn), target.ID, {});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->first.size(), 1u);
  EXPECT_NE(moved->first[0].VmsID, before->VmsID);
  EXPECT_EQ(moved->first[0].File.FileInfo.Key, before->File.FileInfo.Key);  // the stored photo is shared
  // The ids of deleted faces of a live list find no item.
  EXPECT_EQ(KeyOf(faces_->MoveFaces(*ctx, U(kAnn), target.ID, {ids[1]})), "error.not.found.items");

  // Deleting needs edit access: Bob views Main through North but may not delete its faces.
  EXPECT_EQ(KeyOf(faces_->DeleteManyFaces(*ctx, U(kBob), {ids[0]})), "error.forbidden");
  EXPECT_EQ(KeyOf(faces_->DeleteManyFaces(*ctx, U(kAnn), {999999})), "error.bad.request");
  {
    auto [actx, audit] = AuditCtx();
    ASSERT_FALSE(faces_->DeleteManyFaces(*actx, U(kAnn), {ids[0]}));
    EXPECT_EQ(audit->Parameters.GetFieldAsString("listName"), "Main");
  }
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 2})});
  auto left = faces_->ListFaceDescriptions(*ctx, U(kAnn), list.ID, {});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->second, 0);

  // Previews by VMS id, for the analytics service: live faces only.
  auto previews = faces_->GetFacesPreviewLinks(*ctx, {moved->first[0].VmsID, before->VmsID});
  ASSERT_TRUE(previews);
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_NE(previews->at(0).PreviewLink.find("/thumbnail?uploaderSign="), std::string::npos);
  auto none = faces_->GetFacesPreviewLinks(*ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FaceTest, DeletingListsExpiresTheirFacesAndEndsTheirBindings) {
  auto ctx = Ctx();
  auto a = NewList(kAnn, "A");
  auto b = NewList(kBob, "B");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {a.ID}, {kD1Node}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {b.ID}, {kEast}));
  AddFaces(a, {"x.png"});
  AddFaces(b, {"y.png"});
  announced_->Take();
  EXPECT_EQ(KeyOf(faces_->BulkDeleteFaceLists(*ctx, U(kAnn), {a.ID})), "user.has.not.required.global.permission");
  EXPECT_EQ(faces_->BulkDeleteFaceLists(*ctx, U(kRoot), {a.ID, a.ID}).Message(), "found 1 face lists by 2 face list ids");
  auto [actx, audit] = AuditCtx();
  ASSERT_FALSE(faces_->BulkDeleteFaceLists(*actx, U(kRoot), {a.ID, b.ID}));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{(Ids{1, 3})});
  EXPECT_EQ(audit->Parameters.GetFieldAsInt("faceListCount"), 2);
  EXPECT_EQ(Int("SELECT count(*) FROM face_list WHERE history_time IS NULL"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM face_list_domain_node_bind WHERE history_time IS NULL"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id WHERE f.expire_time IS NULL"), 0);
}

TEST_F(FaceTest, ForcedResyncResetsTheDomainsVersions) {
  auto ctx = Ctx();
  Exec("INSERT INTO zn_sync_faces (domain_id, server_name, domain_version) VALUES (1, 'srv', now())");
  EXPECT_EQ(KeyOf(faces_->SyncFaceLists(*ctx, U(kNobody), 1)), "user.has.not.required.global.permission");
  EXPECT_EQ(KeyOf(faces_->SyncFaceLists(*ctx, U(kAnn), 4)), "error.domain.node.not.found");
  EXPECT_EQ(KeyOf(faces_->SyncFaceLists(*ctx, U(kAnn), 3)), "error.user.do.not.have.permission.for.domain.node");
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{});
  ASSERT_FALSE(faces_->SyncFaceLists(*ctx, U(kCid), 1));
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{Ids{1}});
  EXPECT_EQ(Int("SELECT count(*) FROM zn_sync_faces WHERE domain_id = 1 AND domain_version > '0002-01-01'"), 0);
}

// An event's handler under way when the program lets the service go (at its stop) goes on with
// the service it started on.
TEST_F(FaceTest, AHandlerUnderWayKeepsItsServiceWhenTheProgramLetsItGo) {
  auto ctx = Ctx();
  auto list = NewList(kAnn, "Held");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {list.ID}, {kD1Node}));
  announced_->Take();
  const int before = announced_->Entered();
  announced_->Hold();
  std::weak_ptr<Service> gone = faces_;
  events_->PublishUserDeleted(*ctx, kAnn);
  ASSERT_TRUE(announced_->WaitEntered(before + 1));
  faces_.reset();
  EXPECT_FALSE(gone.expired()) << "the handler holds the service";
  announced_->Release();
  EXPECT_TRUE(zc::testing::Eventually([&] { return gone.expired(); })) << "the handler let the service go when it ended";
  EXPECT_EQ(Int("SELECT count(*) FROM face_list WHERE owner_id = 101 AND history_time IS NULL"), 0);
}

// Between a move's commit and its handler's run, the old parent's list is unbound from it and
// another list is bound to it: the moved domain is still told to remove the first, which it held
// until the move, and never told to remove the second, which it never held.
TEST_F(FaceTest, AMovedNodeLosesTheListsItsOldParentHadAtTheMove) {
  auto ctx = Ctx();
  auto held = NewList(kAnn, "Held until the move");
  auto later = NewList(kAnn, "Bound after the move");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {held.ID}, {kNorth}));
  announced_->Take();

  // Domain 2's leaf moves from North to East.
  Exec("UPDATE domain_nodes SET path = '1.2.d2' WHERE id = 12");
  const Time before = Time::Now();
  const Time movedAt = Time::Now();
  ASSERT_FALSE(faces_->DeleteFaceListBindingsForDomainNodeIDs(*ctx, U(kAnn), held.ID, {kNorth}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {later.ID}, {kNorth}));
  announced_->Take();
  events_->PublishDomainNodeMoved(*ctx, {.DomainNodeID = kD2Node, .OldParentDomainNodeID = kNorth,
                                         .NewParentDomainNodeID = kEast, .MovedAt = movedAt});
  std::vector<Ids> seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    seen = announced_->Take();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  faces_->Drain();
  EXPECT_EQ(seen, std::vector<Ids>{Ids{2}});
  const auto removals = [&](int64_t list) {
    return Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE face_list_id = {} AND domain_node_id = "
                           "12 AND history_time IS NOT NULL",
                           list));
  };
  EXPECT_EQ(removals(held.ID), 1) << "the domain was not told to remove the list it held until the move";
  EXPECT_EQ(removals(later.ID), 0) << "the domain was told to remove a list it never held";
  model::Domain dom2;
  dom2.ID = 2;
  auto diff = faces_->GetFacesDiff(*ctx, dom2, before);
  ASSERT_TRUE(diff) << diff.error().Message();
  ASSERT_EQ(diff->RemovedLists.size(), 1u);
  EXPECT_EQ(diff->RemovedLists[0].ID, held.ID);
  EXPECT_TRUE(diff->ChangedLists.empty());
}

TEST_F(FaceTest, TreeAndUserEventsAdjustBindings) {
  auto ctx = Ctx();
  auto north = NewList(kAnn, "North list");
  auto east = NewList(kRoot, "East list");
  auto d2 = NewList(kAnn, "D2 list");
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {north.ID}, {kNorth}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {east.ID}, {kEast}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {d2.ID}, {kD2Node}));
  AddFaces(north, {"n.png"});
  announced_->Take();

  // Domain 2's leaf moves from North to East: it loses the North list (a closed binding at its
  // leaf), gains the East list (stamped changed), keeps its own list; its domain is announced.
  Exec("UPDATE domain_nodes SET path = '1.2.d2' WHERE id = 12");
  const Time before = Time::Now();
  events_->PublishDomainNodeMoved(*ctx, {.DomainNodeID = kD2Node, .OldParentDomainNodeID = kNorth,
                                         .NewParentDomainNodeID = kEast});
  for (int i = 0; i < 500 && announced_->Take().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  faces_->Drain();
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE face_list_id = {} AND domain_node_id = "
                            "12 AND history_time IS NOT NULL",
                            north.ID)),
            1);
  model::Domain dom2;
  dom2.ID = 2;
  auto diff = faces_->GetFacesDiff(*ctx, dom2, before);
  ASSERT_TRUE(diff) << diff.error().Message();
  ASSERT_EQ(diff->RemovedLists.size(), 1u);
  EXPECT_EQ(diff->RemovedLists[0].ID, north.ID);
  ASSERT_EQ(diff->ChangedLists.size(), 1u);
  EXPECT_EQ(diff->ChangedLists[0].ID, east.ID);

  // A deleted node loses its bindings and nobody is told.
  events_->PublishDomainNodeDeleted(*ctx, kEast);
  for (int i = 0; i < 500 && Int("SELECT count(*) FROM face_list_domain_node_bind WHERE domain_node_id = 14 AND "
                                 "history_time IS NULL") > 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  faces_->Drain();
  EXPECT_EQ(Int("SELECT count(*) FROM face_list_domain_node_bind WHERE domain_node_id = 14 AND history_time IS NULL"), 0);
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{});

  // A deleted user's lists go with their faces and bindings; the domains they reached are told.
  events_->PublishUserDeleted(*ctx, kAnn);
  std::vector<Ids> seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    seen = announced_->Take();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  faces_->Drain();
  ASSERT_EQ(seen.size(), 1u);
  std::sort(seen[0].begin(), seen[0].end());
  EXPECT_EQ(seen[0], (Ids{1, 2}));
  EXPECT_EQ(Int("SELECT count(*) FROM face_list WHERE owner_id = 101 AND history_time IS NULL"), 0);
  EXPECT_EQ(Int(fmt::format("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id WHERE "
                            "face.face_list_id = {} AND f.expire_time IS NULL",
                            north.ID)),
            0);
}

TEST_F(FaceTest, MigrationBindsListsToTheirOwnersDomainsOnce) {
  auto ctx = Ctx();
  auto anns = NewList(kAnn, "Old");
  ASSERT_FALSE(store_->DoInTransactionMode(*ctx, [&](model::DBContext& tx) { return faces_->SyncFaceListsWithNewMechanism(tx); }));
  auto nodes = faces_->GetFaceListBindedDomainNodeIDs(*ctx, U(kAnn), anns.ID);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(std::set<int64_t>(nodes->begin(), nodes->end()), (std::set<int64_t>{kD1Node, kD3Node}));
  // Again, with those bindings live: it fails and changes nothing.
  EXPECT_TRUE(store_->DoInTransactionMode(*ctx, [&](model::DBContext& tx) { return faces_->SyncFaceListsWithNewMechanism(tx); }));
  EXPECT_EQ(Int("SELECT count(*) FROM face_list_domain_node_bind"), 2);
  EXPECT_EQ(announced_->Take(), std::vector<Ids>{});
}

// What a VMS server holds after applying the pulls it made: lists by id with their names, faces by
// id with their list; a removed list takes its faces along.
struct FaceSite {
  std::map<int64_t, std::string> lists;
  std::map<int64_t, int64_t> faces;
  Time version{};
  std::set<int64_t> ListIDs() const {
    std::set<int64_t> out;
    for (const auto& [id, name] : lists) out.insert(id);
    return out;
  }
  std::set<int64_t> FaceIDs() const {
    std::set<int64_t> out;
    for (const auto& [id, list] : faces) out.insert(id);
    return out;
  }
};

// A pull as the VMS servers' route makes it (the version no later than the oldest transaction
// open before it read, the reads in the pull's snapshot), applied to the site.
Result<FaceSynchronizationStatus> PullInto(Service& faces, const model::Domain& domain, FaceSite& site) {
  auto c = appcontext::NewAppContext(Context());
  auto settled = faces.EarliestUncommittedChange(*c);
  if (!settled) return Fail(settled.error());
  std::optional<FaceSynchronizationStatus> got;
  Error err = faces.InPullSnapshot(*c, [&](model::DBContext& tx) -> Error {
    auto d = faces.GetFacesDiff(tx, domain, site.version);
    if (!d) return d.error();
    got = std::move(*d);
    return {};
  });
  if (err) return Fail(err);
  got->Version = std::min(got->Version, *settled);
  for (const auto& l : got->RemovedLists) {
    site.lists.erase(l.ID);
    std::erase_if(site.faces, [&](const auto& f) { return f.second == l.ID; });
  }
  for (const auto& l : got->ChangedLists) site.lists[l.ID] = l.Name;
  for (const auto& f : got->RemovedFaces) site.faces.erase(f.ID);
  for (const auto& f : got->ChangedFaces) site.faces[f.ID] = f.FaceListID;
  site.version = got->Version;
  return *got;
}

// Statements that change rows of the table (by the given event: UPDATE, INSERT) wait, while the
// returned session holds the lock, for it: a writer can be held between two of its statements
// with no transaction of the test's open.
class HeldWrites {
 public:
  HeldWrites(store::Store& st, std::string table, int key, std::string_view event = "UPDATE")
      : st_(st), table_(std::move(table)), key_(key) {
    exec(fmt::format("CREATE FUNCTION test_hold_{0}() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$ BEGIN PERFORM pg_advisory_xact_lock_shared({1}); RETURN NULL; END $$; "
                           "CREATE TRIGGER test_hold_{0} BEFORE {2} ON {0} FOR EACH STATEMENT "
                           "EXECUTE FUNCTION test_hold_{0}()",
                           table_, key_, event));
    auto lease = st.DBPool()->Acquire(zc::Context());
    EXPECT_TRUE(lease) << lease.error().Message();
    if (!lease) return;
    holder_ = std::move(*lease);
    EXPECT_FALSE(holder_->RunScript(zc::Context(), fmt::format("SELECT pg_advisory_lock({})", key_)));
  }
  void Release() {
    if (!holder_) return;
    EXPECT_FALSE(holder_->RunScript(zc::Context(), fmt::format("SELECT pg_advisory_unlock({})", key_)));
    holder_.Reset();
  }
  ~HeldWrites() {
    Release();
    exec(fmt::format("DROP TRIGGER test_hold_{0} ON {0}; DROP FUNCTION test_hold_{0}()", table_));
  }

 private:
  void exec(const std::string& sql) { EXPECT_FALSE(st_.GetRunnerDB().ExecScript(sql)) << sql; }
  store::Store& st_;
  std::string table_;
  int key_;
  pg::Pool::Lease holder_;
};

// A pull made while a move's handler is between its writes (the stamp of the faces waits) sees
// the handler's writes whole or not at all, and the server ends with the gained list and all its
// faces. That the gained list comes in such a pull tells nothing by itself: the node's new place
// is committed before the handler runs, so a server whose version lies before the list's last
// stamp (a version stays before the start of every transaction open while it is read) is sent the
// list, with all its faces, as changed since then. The handler's own writes tell: the list's newer
// change time and the removal of the lost list. Both servers are met: one up to date, and one
// whose version another request's transaction, open across its pull, kept early.
TEST_F(FaceTest, APullDuringAMoveSeesAllOfItOrNone) {
  auto ctx = Ctx();
  auto north = NewList(kAnn, "Held until the move");
  auto east = NewList(kRoot, "Gained by the move");
  const auto northFaces = AddFaces(north, {"n1.png", "n2.png", "n3.png"});
  const auto eastFaces = AddFaces(east, {"e1.png", "e2.png", "e3.png"});
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {north.ID}, {kNorth}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {east.ID}, {kEast}));
  const auto eastStamp = [&] {
    return Int(fmt::format("SELECT (extract(epoch FROM change_time) * 1000000)::bigint FROM face_list WHERE id = {}",
                           east.ID));
  };
  struct Case {
    const char* name;
    int64_t domain, leaf;
    const char* path;
    bool earlyVersion;
  };
  const Case cases[] = {
      {"a server up to date", 2, kD2Node, "1.2.d2", false},
      {"a server whose version lies before the gained list's last stamp", 1, kD1Node, "1.2.d1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Domain dom;
    dom.ID = c.domain;
    FaceSite site;
    std::shared_ptr<pg::Tx> open;
    if (c.earlyVersion) {
      auto begun = pg::Tx::Begin(store_->DBPool(), zc::Context());
      ASSERT_TRUE(begun) << begun.error().Message();
      open = *begun;
      ASSERT_FALSE(open->RunScript(zc::Context(), "SELECT 1"));
      // Binding the bound pair again stamps the list and its faces anew, after that start.
      ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {east.ID}, {kEast}));
    }
    ASSERT_TRUE(PullInto(*faces_, dom, site));
    if (open) {
      ASSERT_FALSE(open->Commit(zc::Context()));
      ASSERT_LT(site.version.UnixMicro(), eastStamp()) << "the open transaction did not keep the version early";
    }
    ASSERT_EQ(site.ListIDs(), (std::set<int64_t>{north.ID}));
    ASSERT_EQ(site.FaceIDs(), std::set<int64_t>(northFaces.begin(), northFaces.end()));
    const int64_t stampedBefore = eastStamp();

    // The domain's leaf moves from North to East.
    Exec(fmt::format("UPDATE domain_nodes SET path = '{}' WHERE id = {}", c.path, c.leaf));
    Result<std::vector<int64_t>> moved = std::vector<int64_t>{};
    Result<FaceSynchronizationStatus> mid = FaceSynchronizationStatus{};
    bool met = false;
    {
      HeldWrites held(*store_, "face", 4712);
      std::thread mover([&] {
        auto m = Ctx();
        moved = faces_->actualizeFaceListBindingsForMovedDomainNode(
            *m, {.DomainNodeID = c.leaf, .OldParentDomainNodeID = kNorth, .NewParentDomainNodeID = kEast});
      });
      met = zc::testing::Eventually([&] {
        return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()") == 1;
      });
      mid = PullInto(*faces_, dom, site);
      held.Release();
      mover.join();
    }
    ASSERT_TRUE(met) << "the move's handler did not wait for the held lock";
    ASSERT_TRUE(moved) << moved.error().Message();
    EXPECT_EQ(*moved, Ids{c.domain});
    ASSERT_TRUE(mid) << mid.error().Message();
    std::set<int64_t> midFaces;
    for (const auto& f : mid->ChangedFaces) midFaces.insert(f.ID);
    const auto sent = std::find_if(mid->ChangedLists.begin(), mid->ChangedLists.end(),
                                   [&](const auto& l) { return l.ID == east.ID; });
    const bool listSent = sent != mid->ChangedLists.end();
    if (c.earlyVersion) EXPECT_TRUE(listSent) << "the list changed since the server's version was not sent";
    EXPECT_EQ(midFaces, (listSent ? std::set<int64_t>(eastFaces.begin(), eastFaces.end()) : std::set<int64_t>{}))
        << "a pull saw the gained list without its faces";
    const bool stampSeen = listSent && sent->ChangeTime.UnixMicro() != stampedBefore;
    EXPECT_EQ(!mid->RemovedLists.empty(), stampSeen) << "a pull saw a part of the move";

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(PullInto(*faces_, dom, site));
    EXPECT_EQ(site.ListIDs(), (std::set<int64_t>{east.ID}));
    EXPECT_EQ(site.FaceIDs(), std::set<int64_t>(eastFaces.begin(), eastFaces.end()));
  }
}

// A move whose handler commits while a pull is between its reads (the handler is held once it
// has taken all its stamps, before its commit, until the pull has read the lists; the pull then
// waits for a lock on the faces' photos until the handler has committed) is in none of the pull's
// reads: they all read one committed state, and the server ends with the gained list and all its
// faces.
TEST_F(FaceTest, AMoveCommittedBetweenAPullsReadsIsInNoneOfThem) {
  auto ctx = Ctx();
  auto north = NewList(kAnn, "Held until the move");
  auto east = NewList(kRoot, "Gained by the move");
  const auto northFaces = AddFaces(north, {"n1.png", "n2.png", "n3.png"});
  const auto eastFaces = AddFaces(east, {"e1.png", "e2.png", "e3.png"});
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kAnn), {north.ID}, {kNorth}));
  ASSERT_FALSE(faces_->BulkCreateFaceListsBindToDomainNodes(*ctx, U(kRoot), {east.ID}, {kEast}));
  model::Domain dom2;
  dom2.ID = 2;
  FaceSite site;
  ASSERT_TRUE(PullInto(*faces_, dom2, site));
  ASSERT_EQ(site.ListIDs(), (std::set<int64_t>{north.ID}));

  Exec("UPDATE domain_nodes SET path = '1.2.d2' WHERE id = 12");
  const auto waiting = [&] {
    return Int("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
  };
  Result<std::vector<int64_t>> moved = std::vector<int64_t>{};
  Result<FaceSynchronizationStatus> mid = FaceSynchronizationStatus{};
  bool moverHeld = false, pullerHeld = false;
  {
    // The lost list's closed bindings are the handler's last write.
    HeldWrites held(*store_, "face_list_domain_node_bind", 4713, "INSERT");
    std::thread mover([&] {
      auto c = Ctx();
      moved = faces_->actualizeFaceListBindingsForMovedDomainNode(
          *c, {.DomainNodeID = kD2Node, .OldParentDomainNodeID = kNorth, .NewParentDomainNodeID = kEast});
    });
    moverHeld = zc::testing::Eventually([&] { return waiting() == 1; });
    auto photos = pg::Tx::Begin(store_->DBPool(), zc::Context());
    ASSERT_TRUE(photos) << photos.error().Message();
    ASSERT_FALSE((*photos)->RunScript(zc::Context(), "LOCK TABLE file_info IN ACCESS EXCLUSIVE MODE"));
    std::thread puller([&] { mid = PullInto(*faces_, dom2, site); });
    pullerHeld = zc::testing::Eventually([&] { return waiting() == 2; });
    held.Release();
    mover.join();
    EXPECT_FALSE((*photos)->Commit(zc::Context()));
    puller.join();
  }
  ASSERT_TRUE(moverHeld) << "the move's handler did not wait for the held lock";
  ASSERT_TRUE(pullerHeld) << "the pull did not wait for the lock on the photos";
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, Ids{2});
  ASSERT_TRUE(mid) << mid.error().Message();
  std::set<int64_t> midLists, midFaces;
  for (const auto& l : mid->ChangedLists) midLists.insert(l.ID);
  for (const auto& l : mid->RemovedLists) midLists.insert(-l.ID);
  for (const auto& f : mid->ChangedFaces) midFaces.insert(f.ID);
  EXPECT_EQ(midLists, std::set<int64_t>{}) << "lists changed (removed: negated) in a pull that read before the move";
  EXPECT_EQ(midFaces, std::set<int64_t>{}) << "faces changed in a pull that read before the move";

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(PullInto(*faces_, dom2, site));
  EXPECT_EQ(site.ListIDs(), (std::set<int64_t>{east.ID}));
  EXPECT_EQ(site.FaceIDs(), std::set<int64_t>(eastFaces.begin(), eastFaces.end()));
}

// The stamps a pull reads (a list's or a face's change, a list's deletion, a photo's expiry, a
// binding's end) are each written by a transaction that began before the stamp was taken: the
// version a pull hands out stays before the start of every transaction still open, so a later
// stamp is never skipped. A trigger notes each stamp written earlier than its transaction's start;
// every writer is run once, in a transaction as the routes run it.
TEST_F(FaceTest, EveryWriterStampsAfterItsTransactionBegan) {
  Exec(R"SQL(
    CREATE TABLE test_late_stamps (tbl text, col text, stamp timestamptz, began timestamptz);
    CREATE FUNCTION test_note_late_stamps() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE n jsonb := to_jsonb(NEW); o jsonb := CASE WHEN TG_OP = 'UPDATE' THEN to_jsonb(OLD) END; c text;
    BEGIN
      FOREACH c IN ARRAY TG_ARGV LOOP
        IF n->>c IS NOT NULL AND (o IS NULL OR o->>c IS DISTINCT FROM n->>c)
           AND (n->>c)::timestamptz < transaction_timestamp() THEN
          INSERT INTO test_late_stamps VALUES (TG_TABLE_NAME, c, (n->>c)::timestamptz, transaction_timestamp());
        END IF;
      END LOOP;
      RETURN NULL;
    END $$;
    CREATE TRIGGER test_note_late_stamps AFTER UPDATE ON face_list FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('change_time', 'history_time');
    CREATE TRIGGER test_note_late_stamps AFTER INSERT OR UPDATE ON face FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('change_time');
    CREATE TRIGGER test_note_late_stamps AFTER UPDATE ON file_info FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('expire_time', 'history_time');
    CREATE TRIGGER test_note_late_stamps AFTER INSERT OR UPDATE ON face_list_domain_node_bind FOR EACH ROW
      EXECUTE FUNCTION test_note_late_stamps('history_time');
  )SQL");
  auto list = NewList(kAnn, "Stamped");
  auto other = NewList(kAnn, "Other");
  std::vector<int64_t> faces;
  const auto inTx = [&](const std::function<Error(model::DBContext&)>& fn) {
    auto c = Ctx();
    return store_->DoInTransactionMode(*c, fn);
  };
  struct Case {
    const char* name;
    std::function<Error()> run;
  };
  const Case cases[] = {
      {"a list edited",
       [&] {
         return inTx([&](model::DBContext& tx) {
           return faces_->UpdateFaceListDescription(tx, {.ID = list.ID, .OwnerID = kAnn, .Name = "Stamped again",
                                                         .Description = "d", .Score = 0.7});
         });
       }},
      {"a list bound",
       [&] {
         auto c = Ctx();
         return faces_->BulkCreateFaceListsBindToDomainNodes(*c, U(kAnn), {list.ID, other.ID}, {kNorth});
       }},
      {"faces added",
       [&] {
         faces = AddFaces(list, {"f1.png", "f2.png", "f3.png"});
         return faces.size() == 3 ? Error() : NewError("faces not made");
       }},
      {"a face edited",
       [&] {
         return inTx([&](model::DBContext& tx) {
           return faces_->UpdateFaceDescription(tx, list, faces.at(0), {.Comment = "seen"});
         });
       }},
      {"a face moved",
       [&] { return inTx([&](model::DBContext& tx) { return faces_->MoveFaces(tx, U(kAnn), other.ID, {faces.at(1)}); }); }},
      {"a face deleted",
       [&] { return inTx([&](model::DBContext& tx) { return faces_->DeleteManyFaces(tx, U(kAnn), {faces.at(2)}); }); }},
      {"a node moved",
       [&] {
         Exec("UPDATE domain_nodes SET path = '1.2.d2' WHERE id = 12");
         auto c = Ctx();
         auto got = faces_->actualizeFaceListBindingsForMovedDomainNode(
             *c, {.DomainNodeID = kD2Node, .OldParentDomainNodeID = kNorth, .NewParentDomainNodeID = kEast});
         return got ? Error() : got.error();
       }},
      {"a list unbound",
       [&] {
         auto c = Ctx();
         return faces_->DeleteFaceListBindingsForDomainNodeIDs(*c, U(kAnn), list.ID, {kNorth});
       }},
      {"a list deleted", [&] { return inTx([&](model::DBContext& tx) { return faces_->DeleteFaceListDescription(tx, other); }); }},
      {"a node deleted",
       [&] {
         auto c = Ctx();
         if (Error err = faces_->BulkCreateFaceListsBindToDomainNodes(*c, U(kAnn), {list.ID}, {kNorth})) return err;
         Exec("DELETE FROM test_late_stamps");
         events_->PublishDomainNodeDeleted(*Ctx(), kNorth);
         const bool done = zc::testing::Eventually([&] {
           return Int(fmt::format("SELECT count(*) FROM face_list_domain_node_bind WHERE history_time IS NULL AND "
                                  "domain_node_id = {}",
                                  kNorth)) == 0;
         });
         faces_->Drain();
         return done ? Error() : NewError("the node's bindings stayed");
       }},
      {"a user deleted",
       [&] {
         events_->PublishUserDeleted(*Ctx(), kAnn);
         const bool done = zc::testing::Eventually(
             [&] { return Int("SELECT count(*) FROM face_list WHERE history_time IS NULL AND owner_id = 101") == 0; });
         faces_->Drain();
         return done ? Error() : NewError("the user's lists stayed");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.run();
    EXPECT_FALSE(err) << err.Message();
    auto noted = store_->GetRunnerDB().Get<std::string>(pg::Statement::Dynamic(
        "SELECT coalesce(string_agg(tbl || '.' || col || ' ' || stamp || ' < ' || began, '; '), '') FROM test_late_stamps"));
    EXPECT_TRUE(noted && noted->empty()) << (noted ? *noted : noted.error().Message());
    Exec("DELETE FROM test_late_stamps");
  }
  faces_->Drain();
  Exec("DROP TRIGGER test_note_late_stamps ON face_list; DROP TRIGGER test_note_late_stamps ON face; "
       "DROP TRIGGER test_note_late_stamps ON file_info; DROP TRIGGER test_note_late_stamps ON face_list_domain_node_bind; "
       "DROP FUNCTION test_note_late_stamps(); DROP TABLE test_late_stamps");
}

}  // namespace
}  // namespace zc::service::face::testing
