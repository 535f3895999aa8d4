// Face lists, faces, bindings and the diff windows against the loopback PostgreSQL.
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "media_fixture.h"

namespace zc::store::fixture {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<int64_t>;

// Checks the store's calls for face lists, faces, node bindings and change windows by writing rows
// and reading them back. List and Face insert what a test needs and return the records with the
// IDs the inserts filled in, and those IDs drive the later reads. A face hangs on its list and on
// a file_info row for its photo, and the photo's state decides whether the face is seen. Pin sets
// the time that the store stamps on later changes and deletions, so it must come before the call
// whose stamp is checked. The race test works on a plain context instead of Ctx() and removes its
// rows itself.
class FaceListsTest : public MediaTest {
 protected:
  // The owner is part of VmsID as well as the name, so two owners can hold lists of the same name
  // without their VmsIDs meeting. A failed insert is recorded as a test failure but the record is
  // still returned.
  model::FaceListDescription List(const std::string& name, int64_t owner = kAnn) {
    model::FaceListDescription l;
    l.Name = name;
    l.OwnerID = owner;
    l.Score = 0.7;
    l.VmsID = fmt::format("vms-{}-{}", name, owner);
    l.ChangeTime = t0_;
    // The insert takes the record by reference and fills in its ID, which the tests read from the
    // returned copy.
    auto err = S().InsertFaceListDescription(Ctx(), l);
    EXPECT_FALSE(err) << Msg(err);
    return l;
  }

  // A face with a photo created at `uploaded`; expire is SQL for the photo's expiry time.
  model::FaceDescription Face(const model::FaceListDescription& l, const std::string& name,
                              model::Time uploaded = {}, const std::string& expire = "NULL",
                              const std::function<void(model::FaceDescription&)>& adjust = {}) {
    // The photo row is written by plain SQL because expire is pasted in as an expression: NULL, an
    // interval on now(), or a time that the caller has already put in quotes. A zero `uploaded`
    // falls back to t0_.
    const int64_t file = Int(fmt::format(
        "INSERT INTO file_info (key, uploaded_size, create_time, expire_time) VALUES ('photo-{}', 1, '{}', {}) "
        "RETURNING id",
        ++photos_, (uploaded.IsZero() ? t0_ : uploaded).FormatRFC3339Nano(), expire));
    model::FaceDescription f;
    f.FaceListID = l.ID;
    f.FaceListVmsID = l.VmsID;
    // photos_ was raised while the photo's key was built, so face and photo share a number: the
    // first face of a test is face-1 with key photo-1.
    f.VmsID = fmt::format("face-{}", photos_);
    f.File.FileInfoID = file;
    f.ChangeTime = t0_;
    f.Name = name;
    f.Comment = "";
    // The adjustment runs after the defaults and before the insert, so it can override any field
    // set above and its values reach the database.
    if (adjust) adjust(f);
    auto err = S().InsertFaceDescription(Ctx(), f);
    EXPECT_FALSE(err) << Msg(err);
    return f;
  }

  // Turns a result into a set of IDs, taking plain int64_t values as they are and the ID field of
  // records. A failed result is reported as a failure and gives an empty set, so a check that
  // expects nothing cannot pass quietly on an error. Order and repeats are lost in the set; tests
  // that care about order compare vectors instead.
  template <class T>
  static std::set<int64_t> IDsOf(const Result<std::vector<T>>& r) {
    EXPECT_TRUE(r) << Msg(ErrOf(r));
    std::set<int64_t> out;
    if (r) {
      for (const auto& x : *r) {
        if constexpr (std::is_same_v<T, int64_t>) {
          out.insert(x);
        } else {
          out.insert(x.ID);
        }
      }
    }
    return out;
  }

  const model::Time t0_ = *model::Time::ParseRFC3339("2026-01-01T00:00:00Z");
  // GoogleTest makes a new fixture object for each test, so the numbering starts again at 1 every
  // time.
  int photos_ = 0;
};

// The name is compared with case and within one owner: "Staff" of kAnn, "Staff" of kBob and
// "staff" of kAnn live side by side, and only a second "Staff" of kAnn is refused.
TEST_F(FaceListsTest, ListNamesAreUniquePerOwnerAmongLiveLists) {
  auto a = List("Staff");
  List("Staff", kBob);
  List("staff");
  model::FaceListDescription dup{.OwnerID = kAnn, .Name = "Staff", .VmsID = "x", .ChangeTime = t0_};
  EXPECT_EQ(S().InsertFaceListDescription(Ctx(), dup), ErrFaceListAlreadyExists());
  EXPECT_EQ(ErrFaceListAlreadyExists().Message(), "face_list.already.exists");
  // Counting by the VmsID that only the refused record carries shows that no row was left behind,
  // not just that an error came back.
  EXPECT_EQ(Int("SELECT count(*) FROM face_list WHERE vms_id = 'x'"), 0);

  Pin(t0_ + 1h);
  ASSERT_FALSE(S().DeleteFaceListsByIDs(Ctx(), {a.ID}));
  // This time the insert succeeds and gives dup its ID, which the rows below and the rename
  // further down rely on.
  ASSERT_FALSE(S().InsertFaceListDescription(Ctx(), dup)) << "a deleted list's name is free again";

  // The calls run while the array is built, before the loop checks them. The given ID is left out
  // of the search, so a list does not clash with its own name, while "staff" is held by the third
  // list of the same owner and does clash.
  struct Row {
    const char* what;
    Result<bool> got;
    bool want;
  } rows[] = {
      {"own id and name", S().CheckIfFaceListWithNameExistForOwner(Ctx(), dup.ID, kAnn, "Staff"), false},
      {"another list's name", S().CheckIfFaceListWithNameExistForOwner(Ctx(), dup.ID, kAnn, "staff"), true},
      {"other owner's name", S().CheckIfFaceListWithNameExistForOwner(Ctx(), dup.ID, kBob, "nothing"), false},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.got) << row.what;
    EXPECT_EQ(*row.got, row.want) << row.what;
  }

  // A rename writes a live row and gives its owner; a deleted list is not found and stays deleted,
  // whatever deletion time the record carries.
  model::FaceListDescription renamed = a;
  // The record was copied before the deletion. Its owner is cleared to show that the update fills
  // it in from the row, and its deletion time is cleared so that it claims to be live; the update
  // must still go by the stored row and refuse it.
  renamed.OwnerID = 0;
  renamed.Name = "Former staff";
  renamed.HistoryTime.reset();
  EXPECT_EQ(S().UpdateFaceListDescription(Ctx(), renamed), ErrEntryNotFound());
  EXPECT_EQ(S().GetFaceListDescriptionsByFaceListID(Ctx(), a.ID).error(), ErrEntryNotFound());
  EXPECT_EQ(Int("SELECT count(*) FROM face_list WHERE name = 'Former staff'"), 0);
  // The same record is now aimed at the live list that took over the name, so only the state of
  // the target row differs from the refused call.
  renamed.ID = dup.ID;
  ASSERT_FALSE(S().UpdateFaceListDescription(Ctx(), renamed));
  EXPECT_EQ(renamed.OwnerID, kAnn);
  auto live = S().GetFaceListDescriptionsByFaceListID(Ctx(), dup.ID);
  ASSERT_TRUE(live) << Msg(live.error());
  EXPECT_EQ(live->Name, "Former staff");
  // dup was inserted without setting a score, and 0.7 comes from the record copied from the first
  // list, so the update writes the score along with the name.
  EXPECT_EQ(live->Score, 0.7);
  model::FaceListDescription missing{.ID = 999999, .Name = "x"};
  EXPECT_EQ(S().UpdateFaceListDescription(Ctx(), missing), ErrEntryNotFound());
}

// A name another request takes between the look for it and the write is refused as taken, as
// one taken before: for a new list and for a rename.
TEST_F(FaceListsTest, ANameTakenByAWriteUnderWayIsRefusedAsTaken) {
  auto plain = PlainCtx();
  // Only builds a record; nothing is written yet. The VmsIDs used with it share the prefix raced-,
  // by which the last two statements find and delete the rows.
  auto rec = [&](std::string name, std::string vms) {
    return model::FaceListDescription{.OwnerID = kAnn, .Name = std::move(name), .VmsID = std::move(vms), .ChangeTime = t0_};
  };
  auto renamed = rec("Raced, first name", "raced-renamed");
  ASSERT_FALSE(S().InsertFaceListDescription(*plain, renamed));
  auto a = rec("Raced", "raced-a");
  auto b = rec("Raced", "raced-b");
  // The helper runs the second write while the first is under way and returns the second's error.
  // `met` tells whether they really overlapped: without it, a second write that simply came later
  // would be refused by the plain name check and the test would prove nothing about the race.
  auto made = WriteWhileAnotherWrites([&](model::DBContext& c) { return S().InsertFaceListDescription(c, a); },
                                      [&](model::DBContext& c) { return S().InsertFaceListDescription(c, b); });
  EXPECT_TRUE(made.met) << "the second write did not meet the first";
  EXPECT_EQ(made.second, ErrFaceListAlreadyExists()) << Msg(made.second);
  auto c = rec("Raced again", "raced-c");
  // Changes the record in memory only. The stored row keeps "Raced, first name" until the update,
  // and the final query expects it to keep that name after the refusal as well.
  renamed.Name = "Raced again";
  auto moved = WriteWhileAnotherWrites([&](model::DBContext& ctx) { return S().InsertFaceListDescription(ctx, c); },
                                       [&](model::DBContext& ctx) { return S().UpdateFaceListDescription(ctx, renamed); });
  EXPECT_TRUE(moved.met) << "the rename did not meet the write";
  EXPECT_EQ(moved.second, ErrFaceListAlreadyExists()) << Msg(moved.second);
  // Reads the outcome as one string ordered by VmsID, so a wrong name, a missing row and an extra
  // row all show in one comparison. raced-b must be absent, because its insert was the losing one.
  auto left = pg::Runner(*CasePool(), Context())
                  .Get<std::string>(pg::Statement::Dynamic(
                      "SELECT string_agg(vms_id || '=' || name, ',' ORDER BY vms_id) FROM face_list WHERE vms_id LIKE 'raced-%'"));
  ASSERT_TRUE(left) << Msg(left.error());
  EXPECT_EQ(*left, "raced-a=Raced,raced-c=Raced again,raced-renamed=Raced, first name");
  ASSERT_TRUE(pg::Runner(*CasePool(), Context())
                  .Exec(pg::Statement::Dynamic("DELETE FROM face_list WHERE vms_id LIKE 'raced-%'")));
}

// Reads differ in how they treat a deleted list: asking for one list gives a not-found error,
// asking for several IDs may still return it. The fourth list is deleted here to show which read
// does which.
TEST_F(FaceListsTest, ListReadsLiveAndDeleted) {
  auto a = List("A"), b = List("B"), c = List("C", kBob), gone = List("D");
  // One face in each of three lists, so the reads that go from a face to its list can meet a list
  // of the same owner, one of another owner and a deleted one.
  auto fa = Face(a, "in a"), fc = Face(c, "in c"), fgone = Face(gone, "in gone");
  Pin(t0_ + 1h);
  ASSERT_FALSE(S().DeleteFaceListsByIDs(Ctx(), {gone.ID}));

  EXPECT_EQ(ErrOf(S().GetFaceListDescriptionsByFaceListID(Ctx(), gone.ID)), ErrEntryNotFound());
  // This read by IDs returns deleted lists too, unlike the single read just above, so a caller
  // that wants live ones must look at the deletion time.
  EXPECT_EQ(IDsOf(S().GetFaceListDescriptionsByFaceListIDs(Ctx(), {a.ID, gone.ID})),
            (std::set<int64_t>{a.ID, gone.ID}));
  EXPECT_TRUE(IDsOf(S().GetFaceListDescriptionsByFaceListIDs(Ctx(), {})).empty());
  auto byVms = S().GetFaceListDescriptionByWMSID(Ctx(), b.VmsID);
  ASSERT_TRUE(byVms);
  EXPECT_EQ(byVms->ID, b.ID);
  EXPECT_EQ(ErrOf(S().GetFaceListDescriptionByWMSID(Ctx(), gone.VmsID)), ErrEntryNotFound());
  auto ofFace = S().GetFaceListDescriptionsByFaceID(Ctx(), fa.ID);
  ASSERT_TRUE(ofFace);
  EXPECT_EQ(ofFace->ID, a.ID);
  EXPECT_EQ(ErrOf(S().GetFaceListDescriptionsByFaceID(Ctx(), fgone.ID)), ErrEntryNotFound());
  // Here the deleted list is dropped without an error, where the single read by face fails. The
  // owner plays no part: the third list belongs to kBob.
  EXPECT_EQ(IDsOf(S().GetFaceListDescriptionsByFaceIDs(Ctx(), {fa.ID, fc.ID, fgone.ID})),
            (std::set<int64_t>{a.ID, c.ID}));

  auto all = S().GetAllFaceLists(Ctx());
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& l : *all) names.push_back(l.Name);
  // Compared as a vector, so the order by name is checked together with the absence of the deleted
  // "D".
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(IDsOf(S().GetFaceListDescriptionsByOwnerOrIDs(Ctx(), kAnn, {})), (std::set<int64_t>{a.ID, b.ID}));
  // The extra IDs add to the owner's lists: kBob's list comes in by its ID, but the deleted one
  // stays out even when asked for by ID.
  EXPECT_EQ(IDsOf(S().GetFaceListDescriptionsByOwnerOrIDs(Ctx(), kAnn, {c.ID, gone.ID})),
            (std::set<int64_t>{a.ID, b.ID, c.ID}));
  auto vms = S().GetFaceListsWMSIDsByUserID(Ctx(), kAnn);
  ASSERT_TRUE(vms);
  EXPECT_EQ(std::set<std::string>(vms->begin(), vms->end()), (std::set<std::string>{a.VmsID, b.VmsID}));

  // A user's removal stamps all his lists, those deleted earlier too; faces and bindings stay.
  Pin(t0_ + 2h);
  auto marked = S().MarkUserFaceListsAsDeleted(Ctx(), kAnn);
  EXPECT_EQ(IDsOf(marked), (std::set<int64_t>{a.ID, b.ID, gone.ID}));
  // The deleted list was first stamped at t0_ + 1h; finding t0_ + 2h on it as well shows that the
  // earlier stamp is overwritten.
  for (const auto& l : *marked) EXPECT_EQ(l.HistoryTime, t0_ + 2h);
  // A user without lists is no error; the call succeeds with nothing marked.
  EXPECT_TRUE(IDsOf(S().MarkUserFaceListsAsDeleted(Ctx(), kGone)).empty());
  EXPECT_EQ(Int("SELECT count(*) FROM face"), 3);
}

// The face rows here stay untouched and differ only in their photos. An expired or deleted photo
// hides its face from the reads by ID and by list and from the previews, but not from the
// existence check at the end.
TEST_F(FaceListsTest, FacesAreVisibleWhileTheirPhotoIsLiveAndUnexpired) {
  auto l = List("L");
  auto live = Face(l, "live", {}, "NULL", [](auto& f) {
    f.Surname = "Doe";
    f.Age = 41;
    f.Gender = "female";
    f.AdditionalComment = "tall";
  });
  // Expiry is set relative to the database's own now(), so the photo is an hour ahead or a second
  // behind whatever day the test runs. A fixed date would in time move to the other side.
  auto future = Face(l, "future", {}, "now() + interval '1 hour'");
  auto expired = Face(l, "expired", {}, "now() - interval '1 second'");
  auto deleted = Face(l, "deleted");
  // Marks the photo as deleted, not the face, so a read that looks at the face row alone would
  // still return it.
  Sql(fmt::format("UPDATE file_info SET history_time = now() WHERE id = {}", deleted.File.FileInfoID));

  auto one = S().FindFaceByID(Ctx(), live.ID);
  ASSERT_TRUE(one) << Msg(one.error());
  EXPECT_EQ(one->Surname, "Doe");
  EXPECT_EQ(one->Age, 41);
  EXPECT_EQ(one->Gender, "female");
  EXPECT_TRUE(one->Meta.text.empty());
  EXPECT_EQ(one->File.FileInfoID, live.File.FileInfoID);
  // The nested file record must be filled from the joined row, not just the ID that links to it.
  EXPECT_EQ(one->File.FileInfo.ID, live.File.FileInfoID);
  EXPECT_EQ(one->File.FileInfo.Key, "photo-1");
  for (int64_t id : {expired.ID, deleted.ID}) EXPECT_EQ(ErrOf(S().FindFaceByID(Ctx(), id)), ErrEntryNotFound());

  const std::set<int64_t> visible{live.ID, future.ID};
  const Ids all{live.ID, future.ID, expired.ID, deleted.ID};
  EXPECT_EQ(IDsOf(S().FindFacesByIDs(Ctx(), all)), visible);
  EXPECT_TRUE(IDsOf(S().FindFacesByIDs(Ctx(), {})).empty());
  EXPECT_EQ(IDsOf(S().GetAllFaceDescriptionsFromList(Ctx(), l)), visible);
  // The list ID is given twice on purpose: repeated input must be accepted and name the same two
  // faces.
  EXPECT_EQ(IDsOf(S().GetUniqueFaceDescriptionsByListIDs(Ctx(), {l.ID, l.ID})), visible);

  auto previews = S().GetFacesPreviews(Ctx(), {live.VmsID, expired.VmsID});
  ASSERT_TRUE(previews) << Msg(previews.error());
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_EQ((*previews)[0].Key, "photo-1");
  EXPECT_EQ((*previews)[0].AdditionalComment, "tall");
  auto noPreviews = S().GetFacesPreviews(Ctx(), {});
  ASSERT_TRUE(noPreviews);
  EXPECT_TRUE(noPreviews->empty());

  // Existence by VmsID does not depend on the photo: the face with the deleted photo is hidden
  // from the reads above and yet counts as existing here.
  for (const auto& [vms, want] : {std::pair{live.VmsID, true}, {deleted.VmsID, true}, {std::string("none"), false}}) {
    auto got = S().IsFaceExistByVmsID(Ctx(), vms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << vms;
  }
}

// Fields left unset in the update keep their stored value. An update with at least one field
// returns the ID of the face's list and stamps the pinned time; an empty one returns 0 and writes
// no stamp.
TEST_F(FaceListsTest, PartialFaceUpdates) {
  auto l = List("L");
  auto f = Face(l, "before");
  // Pinned well away from t0_, so a ChangeTime read later tells whether a write took place.
  Pin(t0_ + 5h);
  auto none = S().UpdateFaceDescription(Ctx(), f.ID, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto back = S().FindFaceByID(Ctx(), f.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ChangeTime, t0_) << "nothing given changes nothing";

  auto listID = S().UpdateFaceDescription(Ctx(), f.ID, {.Name = "after", .Age = 30, .Gender = "male"});
  ASSERT_TRUE(listID) << Msg(listID.error());
  EXPECT_EQ(*listID, l.ID);
  back = S().FindFaceByID(Ctx(), f.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "after");
  EXPECT_EQ(back->Age, 30);
  EXPECT_EQ(back->Gender, "male");
  EXPECT_EQ(back->Comment, "");
  EXPECT_EQ(back->ChangeTime, t0_ + 5h);
  // A field is given here because an empty update returns 0 without an error; with something to
  // write, an unknown face is reported as not found.
  EXPECT_EQ(ErrOf(S().UpdateFaceDescription(Ctx(), 999999, {.Name = "x"})), ErrEntryNotFound());
}

// The photos' upload times rise from Alice to dave, so newest first is the reverse of that order.
// The searched texts sit in different fields (comment, surname, title) to show that the filter
// covers each of them.
TEST_F(FaceListsTest, FacePagesSearchSortAndCount) {
  auto l = List("L");
  Face(l, "Alice", t0_ + 1h, "NULL", [](auto& f) { f.Comment = "front door"; });
  Face(l, "bob", t0_ + 2h, "NULL", [](auto& f) { f.Surname = "50% off"; });
  Face(l, "carol", t0_ + 3h, "NULL", [](auto& f) { f.Title = "a_b"; });
  // A decoy for the underscore search: if "_" worked as a wildcard, "a_b" would match "axb" too
  // and the total would be 2 instead of 1.
  Face(l, "dave", t0_ + 4h, "NULL", [](auto& f) { f.Department = "axb"; });
  Face(l, "erin", t0_ + 5h, "now() - interval '1 second'");  // expired: never listed
  // Puts the names and the total in one list, so one comparison checks both the page and the
  // count. A failed call gives an empty list, which matches no row because every expected value
  // has a total.
  auto names = [&](std::string filter, std::vector<std::string> sort, int64_t limit = 10, int64_t offset = 0) {
    model::FacesListParams p;
    p.MetaFilter = std::move(filter);
    p.SortBy = std::move(sort);
    p.SetLimit(limit);
    p.SetOffset(offset);
    auto page = S().ListFaceDescriptions(Ctx(), l.ID, p);
    EXPECT_TRUE(page) << Msg(ErrOf(page));
    std::vector<std::string> out;
    if (page) {
      for (const auto& f : page->first) out.push_back(f.Name);
      out.push_back(fmt::format("total {}", page->second));
    }
    return out;
  };
  using V = std::vector<std::string>;
  // Only the first sort key counts, and an unknown one falls back to newest first: {"x", "name"}
  // does not sort by name, or Alice would lead. The total ignores paging: limit 2 and offset 1
  // over Alice, bob, carol, dave give bob and carol with total 4.
  struct Row {
    const char* what;
    V got, want;
  } rows[] = {
      {"newest upload first", names("", {}), V{"dave", "carol", "bob", "Alice", "total 4"}},
      {"name descending", names("", {"-name"}), V{"dave", "carol", "bob", "Alice", "total 4"}},
      {"upload time ascending", names("", {"uploadedTime"}), V{"Alice", "bob", "carol", "dave", "total 4"}},
      {"unknown key", names("", {"age"}), V{"dave", "carol", "bob", "Alice", "total 4"}},
      {"valid key in second place only", names("", {"x", "name"}), V{"dave", "carol", "bob", "Alice", "total 4"}},
      {"page", names("", {"uploadedTime"}, 2, 1), V{"bob", "carol", "total 4"}},
      {"case ignored", names("FRONT", {}), V{"Alice", "total 1"}},
      {"percent literal", names("50%", {}), V{"bob", "total 1"}},
      {"underscore literal", names("a_b", {}), V{"carol", "total 1"}},
      {"no match", names("zzz", {}), V{"total 0"}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;
}

// A binding holds for the node it names and for the nodes below it, so a lookup climbs from the
// given node through its ancestors. A deleted ancestor's own binding does not count, but the climb
// goes on past it to the root.
TEST_F(FaceListsTest, BindingsReachTheNodesBelowALiveNode) {
  auto root = List("root"), group = List("group"), leaf = List("leaf"), dead = List("dead");
  auto binds = [&](std::vector<std::pair<int64_t, int64_t>> pairs) {
    std::vector<model::FaceListDomainNodeBind> out;
    for (auto [list, node] : pairs) out.push_back({.FaceListID = list, .DomainNodeID = node, .CreateTime = t0_});
    return out;
  };
  // An empty batch must succeed without doing anything.
  ASSERT_FALSE(S().BulkBindFaceListToDomainNodes(Ctx(), {}));
  ASSERT_FALSE(S().BulkBindFaceListToDomainNodes(
      Ctx(), binds({{root.ID, kRootNode}, {group.ID, kGroupNode}, {leaf.ID, kNorthNode}, {dead.ID, kOldGroupNode}})));
  struct Row {
    const char* what;
    Ids nodes;
    std::set<int64_t> want;
  } rows[] = {
      {"north leaf sees its ancestors", {kNorthNode}, {root.ID, group.ID, leaf.ID}},
      {"south sees the root only", {kSouthNode}, {root.ID}},
      {"below a deleted node only the root reaches", {kClosedNode}, {root.ID}},
      {"no nodes", {}, {}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IDsOf(S().GetFaceListIDsBindedToDomainNodes(Ctx(), row.nodes)), row.want) << row.what;
  }
  // The direct read does not climb: the root's list also reaches this node but is not returned.
  EXPECT_EQ(IDsOf(S().GetFaceListIDsDirectlyBindedToDomainNode(Ctx(), kGroupNode)), (std::set<int64_t>{group.ID}));
  EXPECT_EQ(IDsOf(S().GetBindedFaceListIDsByFaceListIDs(Ctx(), {root.ID, leaf.ID, 999})),
            (std::set<int64_t>{root.ID, leaf.ID}));
  // A binding has an ID of its own, so the count is of bindings and not of lists.
  EXPECT_EQ(IDsOf(S().GetBindingsByFaceListIDs(Ctx(), {leaf.ID})).size(), 1u);
  auto is = S().IsFaceListBindedToDomainNode(Ctx(), leaf.ID, kNorthNode);
  ASSERT_TRUE(is);
  EXPECT_TRUE(*is);

  // PostgreSQL refuses further statements in a transaction once one has failed. The savepoint lets
  // the test provoke the duplicate binding, go back, and continue; the rollback also undoes any
  // new binding of that batch.
  Sql("SAVEPOINT dup");
  EXPECT_TRUE(S().BulkBindFaceListToDomainNodes(Ctx(), binds({{leaf.ID, kSouthNode}, {leaf.ID, kNorthNode}})));
  Sql("ROLLBACK TO SAVEPOINT dup");

  Pin(t0_ + 1h);
  ASSERT_FALSE(S().DeleteFaceListBindingsForFaceListIDAndDomainNodeIDs(Ctx(), leaf.ID, {}));
  // The south node is not bound to this list at this point, and naming it along with a bound node
  // is no error.
  ASSERT_FALSE(S().DeleteFaceListBindingsForFaceListIDAndDomainNodeIDs(Ctx(), leaf.ID, {kSouthNode, kNorthNode}));
  ASSERT_FALSE(S().DeleteAllFaceListBindingsForDomainNodeIDs(Ctx(), {kGroupNode}));
  EXPECT_EQ(IDsOf(S().GetFaceListIDsBindedToDomainNodes(Ctx(), {kNorthNode})), (std::set<int64_t>{root.ID}));
  // Both bindings were removed at t0_ + 1h, which is the closing end of the window and therefore
  // inside it. The group's list appears because the removed binding of an ancestor also takes it
  // away from the north node.
  EXPECT_EQ(IDsOf(S().GetFaceListIDsUnBindedFromDomainNodesSince(Ctx(), {kNorthNode}, t0_, t0_ + 1h)),
            (std::set<int64_t>{group.ID, leaf.ID}));
}

// Windows keep since < t <= till: a row stamped exactly at till is in this window, not the next.
TEST_F(FaceListsTest, DiffWindowsCloseAtTill) {
  // Two windows that touch: since to till and till to next. Stamps are put exactly on these three
  // times, so using < for <= or the reverse at either end would move a row to the wrong window.
  const model::Time since = t0_ + 10h, till = since + 1h, next = since + 2h;
  auto atSince = List("at since"), atTill = List("at till"), later = List("later");
  ASSERT_FALSE(S().UpdateFaceListsChangeTime(Ctx(), {atSince.ID}, since));
  ASSERT_FALSE(S().UpdateFaceListsChangeTime(Ctx(), {atTill.ID}, till));
  ASSERT_FALSE(S().UpdateFaceListsChangeTime(Ctx(), {later.ID}, next));
  auto f1 = Face(atTill, "changed at till");
  auto f2 = Face(later, "changed later");
  // Stamps the faces that the list holds at this moment, so it must come after they are inserted;
  // a face added later would keep t0_.
  ASSERT_FALSE(S().UpdateFaceListsFacesChangeTime(Ctx(), {atTill.ID}, till));
  ASSERT_FALSE(S().UpdateFaceListsFacesChangeTime(Ctx(), {later.ID}, next));
  // Photos that go away: one expires at till, one without expiry is deleted at till, one
  // expired before since.
  auto expiring = Face(atSince, "expires at till", {}, fmt::format("'{}'", till.FormatRFC3339()));
  auto deleted = Face(atSince, "deleted at till");
  // Expires exactly at since, which the open start of the window leaves out, so it is missing from
  // the removed faces below.
  auto old = Face(atSince, "expired long ago", {}, fmt::format("'{}'", since.FormatRFC3339()));
  Sql(fmt::format("UPDATE file_info SET history_time = '{}' WHERE id = {}", till.FormatRFC3339(),
                  deleted.File.FileInfoID));
  // Makes the deletion that follows carry till as its time, the last moment that belongs to the
  // first window.
  Pin(till);
  ASSERT_FALSE(S().DeleteFaceListsByIDs(Ctx(), {atSince.ID}));
  const Ids all{atSince.ID, atTill.ID, later.ID};

  EXPECT_EQ(IDsOf(S().GetSharedChangedFaceListsSince(Ctx(), all, since, till)), (std::set<int64_t>{atTill.ID}));
  EXPECT_EQ(IDsOf(S().GetSharedChangedFaceListsSince(Ctx(), all, till, next)), (std::set<int64_t>{later.ID}));
  // A zero since opens the window at the beginning. The first list, stamped at since, would now
  // fit by time, but it is deleted and so is not reported as changed.
  EXPECT_EQ(IDsOf(S().GetSharedChangedFaceListsSince(Ctx(), all, model::Time(), till)),
            (std::set<int64_t>{atTill.ID}));
  EXPECT_EQ(IDsOf(S().GetSharedChangedFacesSince(Ctx(), all, since, till)), (std::set<int64_t>{f1.ID}));
  EXPECT_EQ(IDsOf(S().GetSharedChangedFacesSince(Ctx(), all, till, next)), (std::set<int64_t>{f2.ID}));
  EXPECT_EQ(IDsOf(S().GetSharedRemovedFaceListsSince(Ctx(), all, since, till)), (std::set<int64_t>{atSince.ID}));
  EXPECT_TRUE(IDsOf(S().GetSharedRemovedFaceListsSince(Ctx(), all, till, next)).empty());
  // Both ways of losing a photo count as removing the face, expiry as well as deletion, and the
  // faces are reported even though their list is deleted too.
  EXPECT_EQ(IDsOf(S().GetSharedRemovedFacesSince(Ctx(), all, since, till)),
            (std::set<int64_t>{expiring.ID, deleted.ID}));
  EXPECT_TRUE(IDsOf(S().GetSharedRemovedFacesSince(Ctx(), all, till, next)).empty());
  (void)old;

  // With a zero since the removed reads return nothing, although the same till with a real since
  // gives one list and two faces. This is the opposite of the changed lists, where zero means from
  // the beginning.
  struct Empty {
    const char* what;
    size_t size;
  } empties[] = {
      {"removed lists, zero since", IDsOf(S().GetSharedRemovedFaceListsSince(Ctx(), all, model::Time(), till)).size()},
      {"removed faces, zero since", IDsOf(S().GetSharedRemovedFacesSince(Ctx(), all, model::Time(), till)).size()},
      {"changed faces, no ids", IDsOf(S().GetSharedChangedFacesSince(Ctx(), {}, since, till)).size()},
  };
  for (const auto& e : empties) EXPECT_EQ(e.size, 0u) << e.what;
}

}  // namespace
}  // namespace zc::store::fixture
