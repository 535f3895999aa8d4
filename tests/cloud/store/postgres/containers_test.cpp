// Hosted containers with their video devices, channels and streams against the fixture world.
#include <regex>

#include "common/pg/errors.h"
#include "tenancy_fixture.h"

namespace zc::store::tenancy {
namespace {

using model::Container;
using model::ContainerStatus;
using model::ContainerVideoDevice;
using model::ContainerVideoDeviceChannel;
using model::ContainerVideoDeviceStream;

// Builds a stream that is not stored yet: its id and channel id keep their defaults, and a caller
// that saves it without a parent tree must set ChannelID itself.
std::shared_ptr<ContainerVideoDeviceStream> StreamRec(std::string resolution, int64_t fps,
                                                      std::vector<std::string> detectors = {}) {
  auto s = std::make_shared<ContainerVideoDeviceStream>();
  s->Resolution = std::move(resolution);
  s->FPS = fps;
  s->Codec = "h264";
  // 1500.25 has an exact binary form, so a test can compare the value read back with == and needs
  // no tolerance.
  s->Bitrate = 1500.25;
  s->Detectors = std::move(detectors);
  return s;
}

// The channel holds shared pointers to its streams, so ids that the store writes during creation
// are visible through the tree the test still holds.
std::shared_ptr<ContainerVideoDeviceChannel> ChannelRec(std::string name,
                                                        std::vector<std::shared_ptr<ContainerVideoDeviceStream>> streams) {
  auto ch = std::make_shared<ContainerVideoDeviceChannel>();
  ch->Name = std::move(name);
  ch->Streams = std::move(streams);
  return ch;
}

std::shared_ptr<ContainerVideoDevice> DeviceRec(std::string name, std::string type,
                                                std::vector<std::shared_ptr<ContainerVideoDeviceChannel>> channels) {
  auto d = std::make_shared<ContainerVideoDevice>();
  d->Name = std::move(name);
  d->Type = std::move(type);
  // The count must be taken before the vector is moved into the record below; afterwards size()
  // would no longer be reliable. A device built with two channels gets a count of 2.
  d->ChannelsCount = static_cast<int64_t>(channels.size());
  d->ArchiveDepthDays = 10;
  d->PercentRecordsPerDay = 100;
  d->CreateTime = model::Time{};  // replaced by the store's clock
  d->Channels = std::move(channels);
  return d;
}

// The tree covers the uneven shapes: Door has one channel with two streams, Hall has one channel
// without streams and one with a single stream. Tree() turns it into four rows, and the row for
// "Hall 0" has stream id 0.
Container NewContainer(int64_t domainID, std::string name) {
  Container c;
  c.DomainID = domainID;
  c.Name = std::move(name);
  c.Status = ContainerStatus::Creating;
  c.Description = "new one";
  c.VideoDevices = {DeviceRec("Door", "camera", {ChannelRec("Door 0", {StreamRec("1920x1080", 25, {"motion"}),
                                                                       StreamRec("640x360", 5)})}),
                    DeviceRec("Hall", "nvr", {ChannelRec("Hall 0", {}), ChannelRec("Hall 1", {StreamRec("800x600", 10)})})};
  return c;
}

// The device tree as (device id, channel id, stream id) rows, for comparisons.
std::vector<std::tuple<int64_t, int64_t, int64_t>> Tree(const Container& c) {
  // A missing level is written as 0, so a device without channels or a channel without streams
  // still yields a row and cannot vanish unnoticed from a comparison. The rows follow the order of
  // the vectors, so comparing two results checks order as well as content.
  std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
  for (const auto& d : c.VideoDevices) {
    if (d->Channels.empty()) out.emplace_back(d->ID, 0, 0);
    for (const auto& ch : d->Channels) {
      if (ch->Streams.empty()) out.emplace_back(d->ID, ch->ID, 0);
      for (const auto& s : ch->Streams) out.emplace_back(d->ID, ch->ID, s->ID);
    }
  }
  return out;
}

// What Tree() gives for the untouched container 401: devices, channels and streams in rising id
// order. The second recorder channel has no stream, hence its 0. Tests compare against this both
// after reads and after roll-backs, so a change to the fixture's device rows has to be repeated
// here.
const std::vector<std::tuple<int64_t, int64_t, int64_t>> kMainTree = {
    {kCamera, kCameraCh, kCameraStream}, {kNvr, kNvrCh1, kNvrStream1}, {kNvr, kNvrCh1, kNvrStream2},
    {kNvr, kNvrCh2, 0}, {kBridge, kBridgeCh, kBridgeStream}};

class ContainersTest : public TenancyTest {};

// ---- statuses --------------------------------------------------------------------------------

TEST_F(ContainersTest, StatusesHaveOneTextEachAndTheSchemaAdmitsExactlyThem) {
  // Each status goes to text and back, which shows that no two share a text. The texts are then
  // compared as a list, so the order of AllContainerStatuses() is fixed by this test too.
  std::vector<std::string> texts;
  for (auto s : model::AllContainerStatuses()) {
    texts.emplace_back(model::ToString(s));
    auto back = model::ParseContainerStatus(texts.back());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"not_created", "creating", "updating", "deleting", "activating",
                                            "deactivating", "encrypting", "active", "not_active", "error", "deleted"}));
  EXPECT_FALSE(model::ParseContainerStatus("Active"));

  std::vector<std::string> inProgress, readyToAdd;
  for (auto s : model::InProgressContainerStatuses()) inProgress.emplace_back(model::ToString(s));
  for (auto s : model::ReadyToAddDevicesContainerStatuses()) readyToAdd.emplace_back(model::ToString(s));
  // The two sets overlap and are not opposites. The five statuses from updating to encrypting are
  // in both, creating is only in progress, active, not_active and deleted are only ready, and
  // not_created and error are in neither.
  EXPECT_EQ(inProgress, (std::vector<std::string>{"creating", "updating", "deleting", "activating", "deactivating",
                                                  "encrypting"}));
  EXPECT_EQ(readyToAdd, (std::vector<std::string>{"updating", "deleting", "activating", "deactivating", "encrypting",
                                                  "active", "not_active", "deleted"}));

  // Every status is written and read through the column; the check refuses any other text.
  for (auto s : model::AllContainerStatuses()) {
    // The loop also writes Deleted, and the read that follows still finds the row. A container
    // therefore does not stop being live through its status alone; MarkContainerAsRemoved sets the
    // removal time as well.
    ASSERT_FALSE(S().UpdateContainer(Ctx(), kSpare, {{"status", pg::ToArg(s)}}));
    auto c = S().GetContainerByID(Ctx(), kSpare);
    ASSERT_TRUE(c) << Msg(c.error());
    EXPECT_EQ(c->Status, s);
  }
  // PostgreSQL refuses further statements in a transaction after an error until it is rolled back,
  // at least to a savepoint. Calls that the database itself is expected to refuse are therefore
  // wrapped in Attempt here, and tests go on to query after it.
  auto err = Attempt([&] { return S().UpdateContainer(Ctx(), kSpare, {{"status", pg::ToArg("paused")}}); });
  EXPECT_EQ(pg::ConstraintName(err), "containers_status_check") << Msg(err);
}

// ---- creation --------------------------------------------------------------------------------

TEST_F(ContainersTest, CreateWithPlatform) {
  Case("the node name, every id and the device creation time are filled in", [&] {
    auto c = NewContainer(kSouth, "Fresh");
    // A name set by the caller must not survive: the store builds its own from ten letters, the
    // domain id and the container id.
    c.VMSNodeName = "ignored";
    auto err = S().CreateContainerWithPlatform(Ctx(), c);
    ASSERT_FALSE(err) << Msg(err);
    ASSERT_GT(c.ID, 0);
    // 202 is the id of the domain kSouth. Because the last part is the container's own id, the
    // name cannot be complete before that id is known.
    EXPECT_TRUE(std::regex_match(c.VMSNodeName, std::regex("Node-[a-zA-Z]{10}-202-" + std::to_string(c.ID))))
        << c.VMSNodeName;
    auto back = S().GetContainerWithPlatformByID(Ctx(), c.ID);
    ASSERT_TRUE(back) << Msg(back.error());
    EXPECT_EQ(back->VMSNodeName, c.VMSNodeName);
    EXPECT_EQ(back->Status, ContainerStatus::Creating);
    // Both sides matter: c shows the ids written into the caller's records, back shows the stored
    // rows. Equal trees mean that the ids agree and that devices, channels and streams kept the
    // order in which they were given.
    EXPECT_EQ(Tree(*back), Tree(c));
    ASSERT_EQ(back->VideoDevices.size(), 2u);
    for (const auto& d : c.VideoDevices) {
      EXPECT_EQ(d->ContainerID, c.ID);
      // The records were built with a default time, so a match with Now() proves that the creation
      // call wrote its own clock value back into them.
      EXPECT_EQ(d->CreateTime, std::optional<model::Time>(Now()));
    }
    const auto& stream = back->VideoDevices[0]->Channels[0]->Streams[0];
    EXPECT_EQ(stream->Detectors, std::vector<std::string>{"motion"});
    EXPECT_EQ(stream->Bitrate, 1500.25);
    // The parent id of a channel is filled in from the id its device received, as the caller never
    // set it.
    EXPECT_EQ(back->VideoDevices[1]->Channels[0]->ContainerVideoDeviceID, back->VideoDevices[1]->ID);
  });
  Case("a second live container of that name in the domain is refused", [&] {
    // Main is a live container of this domain in the fixture, so only the name clashes; the rest
    // of the record is as valid as in the case above.
    auto c = NewContainer(kNorth, "Main");
    auto err = Attempt([&] { return S().CreateContainerWithPlatform(Ctx(), c); });
    EXPECT_TRUE(pg::IsUniqueViolation(err)) << Msg(err);
  });
}

TEST_F(ContainersTest, ACreationThatFailsHalfWayLeavesNoRow) {
  // No transaction in the context: the operation opens its own, and a device the schema refuses
  // takes the container with it.
  auto ctx = PlainCtx();
  auto c = NewContainer(kSouth, "Half-way");
  // The refused device stands behind two valid ones, so rows for the container and for Door and
  // Hall may already have been written when the type check fails. Those are the rows that have to
  // disappear.
  c.VideoDevices.push_back(DeviceRec("Bad", "toaster", {}));
  auto err = S().CreateContainerWithPlatform(*ctx, c);
  EXPECT_EQ(pg::ConstraintName(err), "container_video_devices_type_check") << Msg(err);
  // The count goes through the pool, not the test's own transaction, so it sees what was really
  // committed. A leftover row would stay in the database for later tests.
  auto rows = Pool().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM containers WHERE name = 'Half-way'"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 0);
  auto devices =
      Pool().Get<int64_t>(pg::Statement::Dynamic("SELECT count(*) FROM container_video_devices WHERE name = 'Door'"));
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, 0);
}

// ---- reads -------------------------------------------------------------------------------------

TEST_F(ContainersTest, SingleReadsSeeLiveRowsOnly) {
  // Each read is held in a lambda so that it runs inside the loop, under the trace of its row. The
  // "except" rows come in pairs: the north domain has one active container, kMain, so excluding it
  // finds nothing while excluding kSpare still finds kMain.
  struct Row {
    std::string name;
    std::function<Result<Container>()> read;
    int64_t want;  // 0: not found
  } rows[] = {
      {"by id", [&] { return S().GetContainerByID(Ctx(), kMain); }, kMain},
      {"by id, removed", [&] { return S().GetContainerByID(Ctx(), kOld); }, 0},
      {"by name", [&] { return S().GetContainerByName(Ctx(), "Spare", kNorth); }, kSpare},
      {"by name, other letter case", [&] { return S().GetContainerByName(Ctx(), "main", kNorth); }, 0},
      {"by name, other domain", [&] { return S().GetContainerByName(Ctx(), "Main", kSouth); }, 0},
      {"by name, removed", [&] { return S().GetContainerByName(Ctx(), "Old", kNorth); }, 0},
      {"any active", [&] { return S().GetAnyActiveContainerForDomain(Ctx(), kNorth); }, kMain},
      {"any active, none", [&] { return S().GetAnyActiveContainerForDomain(Ctx(), kSouth); }, 0},
      {"any error", [&] { return S().GetAnyErrorContainerForDomain(Ctx(), kSouth); }, kSouthern},
      {"any error, none", [&] { return S().GetAnyErrorContainerForDomain(Ctx(), kNorth); }, 0},
      {"any active except the only one", [&] { return S().GetAnyActiveContainerForDomainExcept(Ctx(), kNorth, kMain); }, 0},
      {"any active except another", [&] { return S().GetAnyActiveContainerForDomainExcept(Ctx(), kNorth, kSpare); }, kMain},
      {"any error except the only one",
       [&] { return S().GetAnyErrorContainerForDomainExcept(Ctx(), kSouth, kSouthern); }, 0},
      {"with platform, removed", [&] { return S().GetContainerWithPlatformByID(Ctx(), kOld); }, 0},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = row.read();
    if (row.want == 0) {
      ASSERT_FALSE(c);
      // The error is compared, not just its presence, so a query that fails for another reason
      // does not pass as an absent row.
      EXPECT_EQ(c.error(), ErrEntryNotFound());
    } else {
      ASSERT_TRUE(c) << Msg(c.error());
      EXPECT_EQ(c->ID, row.want);
    }
  }
}

TEST_F(ContainersTest, Lists) {
  Case("by domain, in name order; by status sets", [&] {
    // Name order puts Main before Spare. The removed container of the domain is not in the list.
    EXPECT_EQ(IDs(*S().GetContainersByDomain(Ctx(), kNorth)), (std::vector<int64_t>{kMain, kSpare}));
    EXPECT_EQ(IDs(*S().GetActiveContainersByDomain(Ctx(), kNorth)), std::vector<int64_t>{kMain});
    EXPECT_EQ(IDs(*S().GetModifyContainersForDomain(Ctx(), kNorth)), std::vector<int64_t>{kSpare});
    EXPECT_TRUE(S().GetModifyContainersForDomain(Ctx(), kSouth)->empty());
    EXPECT_EQ(IDs(*S().GetActiveContainersWithNullArchiveSize(Ctx())), std::vector<int64_t>{kMain});
    // Four ids give two rows: the removed container and the unknown 9999 are skipped without an
    // error. A caller that needs all of them has to compare the ids itself.
    EXPECT_EQ(IDs(*S().GetContainersByIDs(Ctx(), {kMain, kOld, kSouthern, 9999})),
              (std::vector<int64_t>{kMain, kSouthern}));
  });
  Case("one container in progress is listed even when several are", [&] {
    // Spare is already updating in the fixture, so this makes two containers in progress in one
    // domain. The result still holds a single one, and since which one is not fixed, the check
    // below looks at its status and not at its id.
    ASSERT_FALSE(S().UpdateContainer(Ctx(), kMain, {{"status", pg::ToArg(ContainerStatus::Encrypting)}}));
    auto modify = S().GetModifyContainersForDomain(Ctx(), kNorth);
    ASSERT_TRUE(modify);
    ASSERT_EQ(modify->size(), 1u);
    EXPECT_TRUE(model::IsInProgress(modify->front().Status));
  });
  Case("by node name, three columns only", [&] {
    // An empty node name means no filter on it, so both live containers of the domain come back; a
    // full name narrows the result to one.
    auto all = S().GetContainersByParams(Ctx(), kNorth, "");
    ASSERT_TRUE(all) << Msg(all.error());
    EXPECT_EQ(Sorted(IDs(*all)), (std::vector<int64_t>{kMain, kSpare}));
    for (const auto& c : *all) {
      EXPECT_FALSE(c.VMSNodeName.empty());
      // Columns that the query does not select keep their defaults, here an empty time and domain
      // id 0. These records are not complete containers and should not be read as such.
      EXPECT_EQ(c.Created, model::Time{});
      EXPECT_EQ(c.DomainID, 0);
    }
    auto one = S().GetContainersByParams(Ctx(), kNorth, "Node-spare-201-402");
    ASSERT_TRUE(one);
    EXPECT_EQ(IDs(*one), std::vector<int64_t>{kSpare});
  });
  Case("by domains", [&] {
    auto byDomain = S().GetContainersByDomainIDs(Ctx(), {kNorth, kSouth, kEast});
    ASSERT_TRUE(byDomain) << Msg(byDomain.error());
    // Three domains are asked for and two come back: a domain without containers has no entry at
    // all, not an empty list. Look a domain up before using at(), which throws for a missing key.
    ASSERT_EQ(byDomain->size(), 2u);
    EXPECT_EQ(Sorted(IDs(byDomain->at(kNorth))), (std::vector<int64_t>{kMain, kSpare}));
    EXPECT_EQ(IDs(byDomain->at(kSouth)), std::vector<int64_t>{kSouthern});
    auto none = S().GetContainersByDomainIDs(Ctx(), {kEast, kWest});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto counts = S().GetDomainsContainersCount(Ctx(), {kNorth, kSouth, kEast});
    ASSERT_TRUE(counts);
    std::map<int64_t, int64_t> got;
    // The same holds for the counts: kEast is absent from the result and is not reported with 0.
    for (const auto& c : *counts) got[c.DomainID] = c.ContainersCount;
    EXPECT_EQ(got, (std::map<int64_t, int64_t>{{kNorth, 2}, {kSouth, 1}}));
  });
  Case("empty id lists are refused before anything is sent", [&] {
    // These reads treat an empty list as an error, whereas the device delete calls further down
    // accept one and do nothing. Callers of the reads have to check for an empty list first.
    EXPECT_EQ(ErrOf(S().GetContainersByIDs(Ctx(), {})), pg::ErrEmptyList());
    EXPECT_EQ(ErrOf(S().GetContainersByDomainIDs(Ctx(), {})), pg::ErrEmptyList());
    EXPECT_EQ(ErrOf(S().GetDomainsContainersCount(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("cameras: containers with devices only, the sum of their channels", [&] {
    auto counted = S().GetContainersWithCamerasCountByDomain(Ctx(), kNorth);
    ASSERT_TRUE(counted) << Msg(counted.error());
    // Spare has no devices and is left out instead of being listed with 0.
    ASSERT_EQ(counted->size(), 1u);
    EXPECT_EQ(counted->front().ID, kMain);
    EXPECT_EQ(counted->front().Name, "Main");
    // Main has four channel rows, yet the sum is 21. The figure comes from the channel count
    // stored on each device, which need not equal the number of its channel rows.
    EXPECT_EQ(counted->front().FullCamerasCount, 21);
    auto ready = S().GetContainersWithCamerasCountByDomainReadyToAddDevices(Ctx(), kNorth);
    ASSERT_TRUE(ready);
    EXPECT_EQ(IDs(*ready), std::vector<int64_t>{kMain});
    // Creating is an in-progress status outside the ready set, so the container drops out of this
    // list although its devices have not changed.
    ASSERT_FALSE(S().UpdateContainer(Ctx(), kMain, {{"status", pg::ToArg(ContainerStatus::Creating)}}));
    EXPECT_TRUE(S().GetContainersWithCamerasCountByDomainReadyToAddDevices(Ctx(), kNorth)->empty());
  });
}

TEST_F(ContainersTest, ReadsWithDevices) {
  Case("one container: devices, channels and streams in id order", [&] {
    auto c = S().GetContainerWithPlatformByID(Ctx(), kMain);
    ASSERT_TRUE(c) << Msg(c.error());
    EXPECT_EQ(Tree(*c), kMainTree);
    const auto& gate = c->VideoDevices[0];
    EXPECT_EQ(gate->VmsUID, std::optional<std::string>("cam-uid"));
    // The detectors come back in the order in which they were stored, and the vector comparison
    // would notice a change of it.
    EXPECT_EQ(gate->Channels[0]->Streams[0]->Detectors, (std::vector<std::string>{"motion", "face"}));
    EXPECT_EQ(gate->Channels[0]->Streams[0]->Bitrate, 4096.5);
    // A NULL uid is read as no value, which keeps it apart from an empty text. The free-device
    // search treats the two alike.
    EXPECT_EQ(c->VideoDevices[2]->VmsUID, std::nullopt);
  });
  Case("a domain: every live container, one without devices with an empty list", [&] {
    auto list = S().GetContainersWithPlatformByDomain(Ctx(), kNorth);
    ASSERT_TRUE(list) << Msg(list.error());
    ASSERT_EQ(IDs(*list), (std::vector<int64_t>{kMain, kSpare}));
    EXPECT_EQ(Tree(list->at(0)), kMainTree);
    // The spare container has no device rows but must still be listed, so a read that dropped
    // containers without devices would fail here.
    EXPECT_TRUE(list->at(1).VideoDevices.empty());
  });
  Case("ready to add devices: the statuses of that set", [&] {
    // Spare starts as updating, which is in the ready set, so it would be listed next to Main.
    // Moving it to not_created takes it out and shows that the status decides.
    ASSERT_FALSE(S().UpdateContainer(Ctx(), kSpare, {{"status", pg::ToArg(ContainerStatus::NotCreated)}}));
    auto list = S().GetContainersReadyToAddDevicesByDomainID(Ctx(), kNorth);
    ASSERT_TRUE(list) << Msg(list.error());
    ASSERT_EQ(IDs(*list), std::vector<int64_t>{kMain});
    EXPECT_EQ(Tree(list->front()), kMainTree);
  });
  Case("ready to add devices: a stream that cannot be read is named with its channel, device and container", [&] {
    // A NULL element has no counterpart in a vector of strings, so reading this stream fails.
    // Stream 703 belongs to channel 602 of device 502 in container 401, which are the ids the
    // message names from the outside in.
    Sql("UPDATE container_video_device_streams SET detectors = '{NULL}' WHERE id = 703");
    auto list = S().GetContainersReadyToAddDevicesByDomainID(Ctx(), kNorth);
    // One unreadable stream fails the whole list; no partial result is returned.
    ASSERT_FALSE(list);
    EXPECT_TRUE(Msg(list.error()).starts_with(
        "failed get video devices for container 401: failed get channels for video device 502: "
        "failed get streams for video device channel 602: "))
        << Msg(list.error());
    // The single read meets the same row and fails too, but passes the error on without the path
    // of ids. Code that searches for that prefix can rely on it only for the list.
    auto plain = S().GetContainerWithPlatformByID(Ctx(), kMain);
    ASSERT_FALSE(plain);
    EXPECT_FALSE(Msg(plain.error()).starts_with("failed get")) << Msg(plain.error());
  });
}

// ---- changes -----------------------------------------------------------------------------------

TEST_F(ContainersTest, UpdatesTakeOnlyListedColumns) {
  // The column names arrive as data, so both update calls compare each name with a fixed list
  // before the statement runs. Rows with an error text must be refused by both with the same
  // message. The row with SQL in its name shows that the whole key is compared, since it would
  // otherwise set two columns.
  struct Row {
    std::string name;
    ColumnChanges changes;
    std::string error;  // "" when the update runs
  } rows[] = {
      {"status and error", {{"status", pg::ToArg(ContainerStatus::Error)}, {"error_key", pg::ToArg("disk")}}, ""},
      {"archive flag and size", {{"archive_encrypted", pg::ToArg(true)}, {"archive_size_gbytes", pg::ToArg(int64_t{12})}}, ""},
      {"limit time", {{"objects_limit_exceeded_time", pg::ToArg(model::Time{})}}, ""},
      {"the id", {{"id", pg::ToArg(int64_t{5})}}, "container column \"id\" cannot be updated"},
      {"the domain", {{"domain_id", pg::ToArg(kSouth)}}, "container column \"domain_id\" cannot be updated"},
      {"the removal time", {{"history_time", pg::ToArg(model::Time{})}},
       "container column \"history_time\" cannot be updated"},
      {"SQL for a name", {{"name = 'x', status", pg::ToArg("active")}},
       "container column \"name = 'x', status\" cannot be updated"},
      {"nothing", {}, "a container update needs at least one column"},
  };
  for (auto& row : rows) {
    Case(row.name, [&] {
      // Both calls get the same changes in turn. The values are constants, so the second update
      // leaves the row as the first one did and the order does not matter.
      auto err = S().UpdateContainer(Ctx(), kSpare, row.changes);
      auto returned = S().UpdateContainerWithReturn(Ctx(), kSpare, row.changes);
      if (row.error.empty()) {
        EXPECT_FALSE(err) << Msg(err);
        ASSERT_TRUE(returned) << Msg(returned.error());
        EXPECT_EQ(returned->ID, kSpare);
        EXPECT_EQ(returned->Name, "Spare");
        EXPECT_EQ(returned->VMSNodeName, "Node-spare-201-402");
        EXPECT_EQ(returned->Created, model::Time{});  // not returned
      } else {
        EXPECT_EQ(Msg(err), row.error);
        EXPECT_EQ(Msg(ErrOf(returned)), row.error);
        // The row still has its fixture values after both refusals. That this query runs at all
        // without Attempt also shows that the refusals did not come from a failed statement in the
        // transaction.
        EXPECT_EQ(Text("SELECT name || '/' || status FROM containers WHERE id = 402"), "Spare/updating");
      }
    });
  }
  Case("the columns are written", [&] {
    ASSERT_FALSE(S().UpdateContainer(Ctx(), kSpare, {{"status", pg::ToArg(ContainerStatus::Error)},
                                                     {"error_description", pg::ToArg("no disk")},
                                                     {"archive_size_gbytes", pg::ToArg(int64_t{12})}}));
    auto c = S().GetContainerByID(Ctx(), kSpare);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Status, ContainerStatus::Error);
    EXPECT_EQ(c->ErrorDescription, std::optional<std::string>("no disk"));
    EXPECT_EQ(c->ArchiveSizeInGB, std::optional<int64_t>(12));
  });
  Case("a missing row: no error, or not found when the row is asked back", [&] {
    // An update that matches no row is not an error, so its success does not prove that the
    // container exists. Where that matters, use the variant that returns the row, which reports
    // not found.
    EXPECT_FALSE(S().UpdateContainer(Ctx(), 9999, {{"name", pg::ToArg("x")}}));
    EXPECT_EQ(ErrOf(S().UpdateContainerWithReturn(Ctx(), 9999, {{"name", pg::ToArg("x")}})), ErrEntryNotFound());
    EXPECT_FALSE(S().SetContainerArchiveSize(Ctx(), 9999, 5));
  });
  Case("archive size and removal reach a removed container", [&] {
    // kOld is already removed, and its archive size is written all the same: this call does not
    // filter on live rows as the reads by id do.
    ASSERT_FALSE(S().SetContainerArchiveSize(Ctx(), kOld, 7));
    EXPECT_EQ(Int("SELECT archive_size_gbytes FROM containers WHERE id = 403"), 7);
  });
}

TEST_F(ContainersTest, MarkAsRemoved) {
  // Removal keeps the row: it sets the status to deleted and the removal time to the store's
  // clock. The reads above then stop finding the container, while plain SQL still does.
  ASSERT_FALSE(S().MarkContainerAsRemoved(Ctx(), kSpare));
  EXPECT_EQ(ErrOf(S().GetContainerByID(Ctx(), kSpare)), ErrEntryNotFound());
  EXPECT_EQ(Text("SELECT status FROM containers WHERE id = 402"), "deleted");
  auto at = R().Get<model::Time>(pg::Statement::Dynamic("SELECT history_time FROM containers WHERE id = 402"));
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, Now());
  // Removing again moves the time on.
  Pin(Now() + std::chrono::hours(1));
  // The clock was moved one hour on first; with the same pinned time, a second write could not be
  // told from no write at all.
  ASSERT_FALSE(S().MarkContainerAsRemoved(Ctx(), kSpare));
  at = R().Get<model::Time>(pg::Statement::Dynamic("SELECT history_time FROM containers WHERE id = 402"));
  ASSERT_TRUE(at);
  // The expected value is built from the fixture's base time, because the clock has been pinned to
  // a new value since.
  EXPECT_EQ(*at, World::Get().now + std::chrono::hours(1));
}

TEST_F(ContainersTest, UpdateByModelAndWithPlatform) {
  Case("by model: every column, then the VMS uids of devices and channels", [&] {
    // The record is read, changed and written back whole, because this update writes the
    // container's columns from the model and a field left at its default would overwrite the
    // stored value.
    auto c = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    c.Description = "rewritten";
    c.Address = std::nullopt;
    c.ArchiveEncrypted = true;
    c.VideoDevices[0]->VmsUID = std::nullopt;
    // Of the device tree only the VMS uids are written by this call. The new name is there to be
    // ignored, and the read back must still give "Gate".
    c.VideoDevices[0]->Name = "not written";
    c.VideoDevices[1]->Channels[1]->VmsUID = "nvr-uid/VideoChannel.9";
    ASSERT_FALSE(S().UpdateContainerByModel(Ctx(), c));
    auto back = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    EXPECT_EQ(back.Description, std::optional<std::string>("rewritten"));
    EXPECT_TRUE(back.ArchiveEncrypted);
    EXPECT_EQ(back.Created, c.Created);
    EXPECT_EQ(back.VideoDevices[0]->VmsUID, std::nullopt);
    EXPECT_EQ(back.VideoDevices[0]->Name, "Gate");
    EXPECT_EQ(back.VideoDevices[1]->Channels[1]->VmsUID, std::optional<std::string>("nvr-uid/VideoChannel.9"));
  });
  // This is the counterpart of the update by model: names, counts and stream parameters are
  // written, uids are not. A caller that changes both a device's name and its uid therefore needs
  // both calls.
  Case("with platform: names, counts, depths and stream parameters, never types or uids", [&] {
    auto c = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    c.Name = "Main 2";
    auto& nvr = c.VideoDevices[1];
    nvr->Name = "Recorder 2";
    nvr->ArchiveDepthDays = 60;
    // The type and the uids are changed in the record on purpose, and the read back must show the
    // old values. The call reports no error for such ignored fields.
    nvr->Type = "camera";
    nvr->VmsUID = "changed";
    nvr->Channels[0]->Name = "Rec 0 bis";
    nvr->Channels[0]->VmsUID = "changed";
    nvr->Channels[0]->Streams[1]->FPS = 12;
    nvr->Channels[0]->Streams[1]->Detectors = {"lpr"};
    ASSERT_FALSE(S().UpdateContainerWithPlatform(Ctx(), c));
    auto back = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    EXPECT_EQ(back.Name, "Main 2");
    const auto& got = back.VideoDevices[1];
    EXPECT_EQ(got->Name, "Recorder 2");
    EXPECT_EQ(got->ArchiveDepthDays, 60);
    EXPECT_EQ(got->Type, "nvr");
    EXPECT_EQ(got->VmsUID, std::optional<std::string>("nvr-uid"));
    EXPECT_EQ(got->Channels[0]->Name, "Rec 0 bis");
    EXPECT_EQ(got->Channels[0]->VmsUID, std::optional<std::string>("nvr-uid/VideoChannel.0"));
    EXPECT_EQ(got->Channels[0]->Streams[1]->FPS, 12);
    EXPECT_EQ(got->Channels[0]->Streams[1]->Detectors, std::vector<std::string>{"lpr"});
  });

  Case("the device tree alone leaves the container as it is; an id of no row changes nothing", [&] {
    auto c = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    c.Name = "not written";
    auto camera = c.VideoDevices[0];
    camera->ChannelsCount = 2;
    camera->PercentRecordsPerDay = 50;
    camera->Channels[0]->Streams[0]->Codec = "h265";
    auto ghost = std::make_shared<model::ContainerVideoDevice>();
    // No row has this id. The update matches nothing, returns no error and does not insert the
    // device, and the camera in the same list is still updated.
    ghost->ID = 999999;
    ghost->Name = "ghost";
    ASSERT_FALSE(S().UpdateVideoDevices(Ctx(), {camera, ghost}));
    auto back = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    EXPECT_EQ(back.Name, "Main");
    EXPECT_EQ(back.VideoDevices[0]->ChannelsCount, 2);
    EXPECT_EQ(back.VideoDevices[0]->PercentRecordsPerDay, 50);
    EXPECT_EQ(back.VideoDevices[0]->Channels[0]->Streams[0]->Codec, "h265");
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE name = 'ghost'"), 0);
  });
}

TEST_F(ContainersTest, FullDelete) {
  Case("a removed container with devices is purged", [&] {
    // Foreign keys tie streams to channels, channels to devices and devices to the container, so a
    // purge has to work from the streams upwards. The counts below check one row on each of the
    // four levels.
    ASSERT_FALSE(S().FullDeleteContainer(Ctx(), kOld));
    EXPECT_EQ(Int("SELECT count(*) FROM containers WHERE id = 403"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE id = 504"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_device_channels WHERE id = 605"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_device_streams WHERE id = 705"), 0);
  });
  Case("a container that a bind still names keeps everything", [&] {
    auto err = Attempt([&] { return S().FullDeleteContainer(Ctx(), kMain); });
    EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
    // The bind blocks the purge near the top of the tree, when streams may already be deleted. All
    // four streams of the container must be there again after the refusal.
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_device_streams WHERE id IN (701, 702, 703, 704)"), 4);
  });
  Case("without a transaction of the caller, a failure deletes nothing either", [&] {
    // Without a transaction in the context, undoing the partial delete is up to the store itself.
    // The count is read through the pool for the same reason as in the creation test: it shows
    // what was committed.
    auto ctx = PlainCtx();
    auto err = S().FullDeleteContainer(*ctx, kMain);
    EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
    auto left = Pool().Get<int64_t>(
        pg::Statement::Dynamic("SELECT count(*) FROM container_video_devices WHERE container_id = 401"));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 3);
  });
}

TEST_F(ContainersTest, ArchiveDepths) {
  EXPECT_EQ(*S().GetMaxArchiveDepthInDomain(Ctx(), kNorth), 30u);      // the removed container's 90 is left out
  EXPECT_EQ(*S().GetMaxArchiveDepthInContainer(Ctx(), kOld), 90u);     // a removed container counts here
  // Neither the domain nor the container has a device here. The result is an error and not a depth
  // of 0, and it differs from not found. In SQL a maximum over no rows is one row with NULL, not
  // an empty result.
  for (auto err : {ErrOf(S().GetMaxArchiveDepthInDomain(Ctx(), kSouth)),
                   ErrOf(S().GetMaxArchiveDepthInContainer(Ctx(), kSpare))}) {
    ASSERT_TRUE(err);
    EXPECT_NE(err, ErrEntryNotFound()) << Msg(err);
  }
}

// ---- devices -----------------------------------------------------------------------------------

TEST_F(ContainersTest, CreateDevicesChannelsAndStreams) {
  Case("devices: the store's time replaces the record's", [&] {
    Store::Devices devices = {DeviceRec("Porch", "quillet", {ChannelRec("Porch 0", {StreamRec("320x240", 1)})})};
    // The time lies 100 hours back so that it cannot be mistaken for the store's clock. After
    // creation both the record and the stored row must hold Now().
    devices[0]->CreateTime = Now() - std::chrono::hours(100);
    ASSERT_FALSE(S().CreateVideoDevices(Ctx(), kSpare, devices));
    EXPECT_EQ(devices[0]->ContainerID, kSpare);
    EXPECT_EQ(devices[0]->CreateTime, std::optional<model::Time>(Now()));
    auto back = S().GetContainerVideoDeviceByID(Ctx(), devices[0]->ID);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CreateTime, std::optional<model::Time>(Now()));
    EXPECT_EQ(back->Type, "quillet");
    const auto& ch = devices[0]->Channels[0];
    // The ids pass down the tree: the device's id becomes the parent of the channel, and the
    // channel's id the parent of the stream. Each parent therefore has to be inserted before its
    // children.
    EXPECT_EQ(ch->ContainerVideoDeviceID, devices[0]->ID);
    EXPECT_EQ(ch->Streams[0]->ChannelID, ch->ID);
    EXPECT_EQ(IDs(*S().GetContainerVideoDeviceStreamsByChannelID(Ctx(), ch->ID)), std::vector<int64_t>{ch->Streams[0]->ID});
  });
  Case("channels and streams on their own", [&] {
    Store::Channels channels = {ChannelRec("Rec 2", {StreamRec("1x1", 1), StreamRec("2x2", 2)})};
    // Outside a device tree there is no parent record to take the id from, so the caller sets it
    // before the call. Streams created alone need their ChannelID in the same way.
    channels[0]->ContainerVideoDeviceID = kNvr;
    ASSERT_FALSE(S().CreateVideoDeviceChannels(Ctx(), channels));
    EXPECT_EQ(IDs(*S().GetVideoDeviceChannels(Ctx(), kNvr)), (std::vector<int64_t>{kNvrCh1, kNvrCh2, channels[0]->ID}));
    Store::Streams streams = {StreamRec("3x3", 3)};
    streams[0]->ChannelID = kNvrCh2;
    ASSERT_FALSE(S().CreateVideoDeviceStreams(Ctx(), streams));
    EXPECT_EQ(IDs(*S().GetContainerVideoDeviceStreamsByContainerVideoDeviceChannelID(Ctx(), kNvrCh2)),
              std::vector<int64_t>{streams[0]->ID});
  });
  Case("one channel: its id is returned, the record keeps its own", [&] {
    ContainerVideoDeviceChannel ch;
    // The preset 77 must not be used for the row. The call returns the id the row received and
    // leaves the record untouched, unlike the calls for lists, which write ids into the records
    // they are given.
    ch.ID = 77;
    ch.Name = "Bridge 1";
    ch.ContainerVideoDeviceID = kBridge;
    auto id = S().InsertNewContainerVideoDeviceChannel(Ctx(), ch);
    ASSERT_TRUE(id) << Msg(id.error());
    EXPECT_GT(*id, 1000);
    EXPECT_EQ(ch.ID, 77);
  });
  struct Bad {
    std::string name;
    std::function<void(ContainerVideoDevice&)> spoil;
  } bad[] = {
      {"a device name the container has", [](ContainerVideoDevice& d) { d.Name = "Gate"; }},
      {"an unknown type", [](ContainerVideoDevice& d) { d.Type = "drone"; }},
      {"a bitrate of eight digits before the point",
       [](ContainerVideoDevice& d) { d.Channels[0]->Streams[0]->Bitrate = 12345678.0; }},
  };
  for (auto& b : bad) {
    Case(b.name, [&] {
      // The device is built anew for each case, since spoil changes it and creation may write ids
      // into it. Apart from the one spoilt field it is valid, so the refusal is due to that field.
      Store::Devices devices = {DeviceRec("Fresh", "camera", {ChannelRec("c", {StreamRec("1x1", 1)})})};
      b.spoil(*devices[0]);
      auto err = Attempt([&] { return S().CreateVideoDevices(Ctx(), kMain, devices); });
      EXPECT_TRUE(err);
      // Main has three devices in the fixture. The count shows that nothing of the refused tree
      // remains, including a bad bitrate that is met only at the stream, below the device and its
      // channel.
      EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE container_id = 401"), 3);
    });
  }
  Case("a stream moved to a channel beyond the 32-bit range is refused", [&] {
    // 1 << 33 is 8589934592, above the 32-bit maximum of 2147483647. Cut down to 32 bits it would
    // become 0, so the value has to reach the database in full width and be refused there or
    // earlier.
    auto err = Attempt([&] { return S().UpdateContainerVideoDeviceStreamChannelID(Ctx(), kNvrStream2, int64_t{1} << 33); });
    EXPECT_TRUE(err);
    ASSERT_FALSE(S().UpdateContainerVideoDeviceStreamChannelID(Ctx(), kNvrStream2, kCameraCh));
    // The moved stream is listed behind the camera's own, as the list runs in id order.
    EXPECT_EQ(IDs(*S().GetContainerVideoDeviceStreamsByChannelID(Ctx(), kCameraCh)),
              (std::vector<int64_t>{kCameraStream, kNvrStream2}));
  });
}

TEST_F(ContainersTest, DeviceReads) {
  Case("by id, also in a removed container; by ids", [&] {
    EXPECT_EQ(S().GetContainerVideoDeviceByID(Ctx(), kOldCamera)->Name, "Old gate");
    EXPECT_EQ(ErrOf(S().GetContainerVideoDeviceByID(Ctx(), 9999)), ErrEntryNotFound());
    // Reads by device id do not ask whether the container is live, so the old camera is found. The
    // unknown id is skipped here, while the single read above reports not found.
    EXPECT_EQ(Sorted(IDs(*S().GetContainerVideoDevicesByIDs(Ctx(), {kCamera, kOldCamera, 9999}))),
              (std::vector<int64_t>{kCamera, kOldCamera}));
    EXPECT_EQ(ErrOf(S().GetContainerVideoDevicesByIDs(Ctx(), {})), pg::ErrEmptyList());
  });
  Case("free devices: no uid, NULL or empty", [&] {
    EXPECT_EQ(S().GetAnyFreeVideoDeviceByType(Ctx(), "bridge", kMain)->ID, kBridge);
    EXPECT_EQ(ErrOf(S().GetAnyFreeVideoDeviceByType(Ctx(), "camera", kMain)), ErrEntryNotFound());
    // The camera holds "cam-uid", so no camera is free at first. Clearing the uid to an empty text
    // frees it just as a NULL does for the bridge.
    ASSERT_FALSE(S().UpdateContainerVideoDevice(Ctx(), kCamera, ""));
    EXPECT_EQ(Text("SELECT vms_uid FROM container_video_devices WHERE id = 501"), "");
    EXPECT_EQ(S().GetAnyFreeVideoDeviceByType(Ctx(), "camera", kMain)->ID, kCamera);
  });
  Case("multi-channel devices of every container, removed ones included", [&] {
    // The bridge has one channel row in the fixture tree and is still listed, so the stored
    // channel count decides and not the number of rows.
    EXPECT_EQ(Sorted(IDs(*S().GetOnlyMultiChannelDevices(Ctx()))), (std::vector<int64_t>{kNvr, kBridge}));
    // The old camera belongs to a removed container. Raising its count to 2 is enough to list it,
    // which shows that removed containers are not filtered out.
    Sql("UPDATE container_video_devices SET channels_count = 2 WHERE id = 504");
    EXPECT_EQ(Sorted(IDs(*S().GetOnlyMultiChannelDevices(Ctx()))), (std::vector<int64_t>{kNvr, kBridge, kOldCamera}));
  });
  Case("channels and streams", [&] {
    EXPECT_EQ(IDs(*S().GetVideoDeviceChannels(Ctx(), kNvr)), (std::vector<int64_t>{kNvrCh1, kNvrCh2}));
    EXPECT_EQ(IDs(*S().GetContainerVideoDeviceStreamsByChannelID(Ctx(), kNvrCh1)),
              (std::vector<int64_t>{kNvrStream1, kNvrStream2}));
    EXPECT_TRUE(S().GetContainerVideoDeviceStreamsByChannelID(Ctx(), kNvrCh2)->empty());
  });
  Case("device names of a domain: live containers of a live domain", [&] {
    EXPECT_EQ(Sorted(*S().GetVideoDeviceNamesInDomain(Ctx(), kNorth)),
              (std::vector<std::string>{"Bridge", "Gate", "Recorder"}));
    // The containers are unchanged and still live; marking their domain as removed is enough to
    // hide the device names.
    Sql("UPDATE domain SET history_time = now() WHERE id = 201");
    EXPECT_TRUE(S().GetVideoDeviceNamesInDomain(Ctx(), kNorth)->empty());
  });
}

TEST_F(ContainersTest, DeleteDevices) {
  // Reads the container afresh at each call, so a record that one case edits is not shared with
  // the next. The cases also count on each other's deletions being undone: one deletes the
  // recorder's channels, and a later one reads them again.
  auto main = [&] { return *S().GetContainerWithPlatformByID(Ctx(), kMain); };
  Case("a device whose record lacks its channels is refused and stays", [&] {
    auto bridge = main().VideoDevices[2];
    // The delete works from the record and not from the tables: it removes the channels and
    // streams listed there and then the device. With the list emptied, the stored channel remains
    // and the foreign key refuses the device. Pass complete records.
    bridge->Channels.clear();
    auto err = Attempt([&] { return S().DeleteVideoDevices(Ctx(), {bridge}); });
    EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE id = 503"), 1);
  });
  Case("a device with the channels and streams its record carries", [&] {
    ASSERT_FALSE(S().DeleteVideoDevices(Ctx(), {main().VideoDevices[2]}));
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE id = 503"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_device_streams WHERE id = 704"), 0);
  });
  Case("channels with their streams; streams alone", [&] {
    auto nvr = main().VideoDevices[1];
    ASSERT_FALSE(S().DeleteVideoDeviceStreams(Ctx(), {nvr->Channels[0]->Streams[0]}));
    EXPECT_EQ(IDs(*S().GetContainerVideoDeviceStreamsByChannelID(Ctx(), kNvrCh1)), std::vector<int64_t>{kNvrStream2});
    // The record still lists the stream deleted just above. Taking it out makes the record match
    // the tables before its channels are deleted along with the streams they carry.
    nvr->Channels[0]->Streams.erase(nvr->Channels[0]->Streams.begin());
    ASSERT_FALSE(S().DeleteVideoDeviceChannels(Ctx(), nvr->Channels));
    EXPECT_TRUE(S().GetVideoDeviceChannels(Ctx(), kNvr)->empty());
  });
  Case("a channel that still has streams is refused", [&] {
    auto ch = main().VideoDevices[1]->Channels[0];
    ch->Streams.clear();
    auto err = Attempt([&] { return S().DeleteVideoDeviceChannels(Ctx(), {ch}); });
    EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
  });
  Case("empty lists run nothing", [&] {
    // An empty list is a success here, in contrast to the reads by ids, so callers may pass the
    // result of a search on unchecked.
    EXPECT_FALSE(S().DeleteVideoDevices(Ctx(), {}));
    EXPECT_FALSE(S().DeleteVideoDeviceChannels(Ctx(), {}));
    EXPECT_FALSE(S().DeleteVideoDeviceStreams(Ctx(), {}));
  });
  Case("all of a container: live ones only", [&] {
    // The container is removed, so the call leaves its device alone and returns no error, just as
    // for the unknown id 9999. Purging a removed container is the task of FullDeleteContainer.
    ASSERT_FALSE(S().DeleteAllContainerVideoDevicesWithStreams(Ctx(), kOld));
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE container_id = 403"), 1);
    ASSERT_FALSE(S().DeleteAllContainerVideoDevicesWithStreams(Ctx(), 9999));
    // Bind 901 names the camera of this container and would block the delete. The next case makes
    // the same call with the bind in place and expects the refusal.
    Sql("DELETE FROM domain_device_bind WHERE id = 901");
    ASSERT_FALSE(S().DeleteAllContainerVideoDevicesWithStreams(Ctx(), kMain));
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE container_id = 401"), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM container_video_device_channels WHERE id IN (601, 602, 603, 604)"), 0);
  });
  Case("all of a container whose device a bind names is refused", [&] {
    auto err = Attempt([&] { return S().DeleteAllContainerVideoDevicesWithStreams(Ctx(), kMain); });
    EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
  });
}

// ---- roll-back to a saved state ------------------------------------------------------------------

TEST_F(ContainersTest, RollbackKeepsBindsOnLiveRowsWithoutSuperuserRights) {
  // This record is the target of the roll-back and has to stay as read. Copying a Container copies
  // shared pointers, so saved and changed share their device records: editing a device through one
  // would alter the other. The device changes below therefore go through new records and SQL.
  auto saved = *S().GetContainerWithPlatformByID(Ctx(), kMain);
  auto key = S().InsertTempData(Ctx(), "", {1, 2, 3});
  ASSERT_TRUE(key) << Msg(key.error());

  // The change that is rolled back: renamed parts, a new device, one device fewer.
  auto changed = saved;
  changed.Description = "half-changed";
  ASSERT_FALSE(S().UpdateContainerByModel(Ctx(), changed));
  ASSERT_FALSE(S().CreateVideoDevices(Ctx(), kMain, {DeviceRec("Extra", "camera", {ChannelRec("x", {})})}));
  // Children first: the stream, then its channel, then the device, since each row is referenced by
  // the one deleted before it.
  Sql("DELETE FROM container_video_device_streams WHERE id = 704; DELETE FROM container_video_device_channels "
      "WHERE id = 604; DELETE FROM container_video_devices WHERE id = 503;");
  Sql("UPDATE container_video_devices SET name = 'Renamed' WHERE id = 501");

  // SET LOCAL lasts until the transaction ends, so the roll-back and the checks after it run with
  // this role's rights. It has to come after the preparations above, which need not be permitted
  // to the role.
  Sql("SET LOCAL ROLE zc_tenancy_app");
  // The role could not switch the table's triggers off.
  auto refused = Attempt([&] { return R().ExecScript("ALTER TABLE container_video_devices DISABLE TRIGGER ALL"); });
  ASSERT_TRUE(refused);
  // 42501 is PostgreSQL's code for insufficient privilege. It proves that the role is in effect,
  // so a roll-back that succeeds below cannot have depended on switching triggers off.
  EXPECT_EQ(pg::SqlState(refused), "42501") << Msg(refused);

  auto back = S().RollbackContainer(Ctx(), saved, *key);
  ASSERT_TRUE(back) << Msg(back.error());
  // The deleted bridge, its channel and its stream return under their old ids. New ids would fail
  // this comparison and would leave binds pointing at devices that no longer exist.
  EXPECT_EQ(Tree(*back), kMainTree);
  EXPECT_EQ(back->VideoDevices[0]->Name, "Gate");
  // Unlike CreateVideoDevices, which puts in the store's clock, the roll-back restores the
  // creation time that was saved.
  EXPECT_EQ(back->VideoDevices[0]->CreateTime, saved.VideoDevices[0]->CreateTime);
  EXPECT_EQ(back->Description, saved.Description);
  EXPECT_EQ(Int("SELECT count(*) FROM container_video_devices WHERE name = 'Extra'"), 0);
  // A successful roll-back also deletes the saved copy kept under the key, so the same key cannot
  // be used for a second one.
  EXPECT_EQ(ErrOf(S().GetDataFromTempStorage(Ctx(), *key)), ErrEntryNotFound());
  // Every bind and channel points at an existing device.
  EXPECT_EQ(Int("SELECT count(*) FROM domain_device_bind b LEFT JOIN container_video_devices d "
                "ON d.id = b.container_device_id WHERE b.container_device_id IS NOT NULL AND d.id IS NULL"),
            0);
  EXPECT_EQ(S().GetDeviceBindByContainerDeviceID(Ctx(), kCamera)->ID, kBindNorth);
  // The references are checked at once again after the roll-back.
  auto err = Attempt([&] { return R().ExecScript("DELETE FROM container_video_devices WHERE id = 503"); });
  // Device 503 still has a channel, so the delete must fail at this very statement. If the
  // references were still deferred, it would succeed here and the violation would appear only at
  // commit.
  EXPECT_TRUE(pg::IsForeignKeyViolation(err)) << Msg(err);
}

TEST_F(ContainersTest, RollbackThatWouldLeaveABindDanglingFailsWhole) {
  Case("a saved state without the bound device", [&] {
    auto saved = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    saved.VideoDevices.erase(saved.VideoDevices.begin());  // the camera that bind 901 names
    ASSERT_TRUE(S().InsertTempData(Ctx(), "saved-401", {1}));
    auto back = Attempt([&] { return ErrOf(S().RollbackContainer(Ctx(), saved, "saved-401")); });
    // The violation must come out of the roll-back call itself. If it were left to the commit, the
    // caller would already have been told that the roll-back succeeded.
    EXPECT_TRUE(pg::IsForeignKeyViolation(back)) << Msg(back);
    EXPECT_EQ(Tree(*S().GetContainerWithPlatformByID(Ctx(), kMain)), kMainTree);
    // The saved copy is still there after the failure, so the roll-back can be tried again with
    // the same key.
    EXPECT_TRUE(S().GetDataFromTempStorage(Ctx(), "saved-401"));
  });
  Case("a saved device without its id", [&] {
    auto saved = *S().GetContainerWithPlatformByID(Ctx(), kMain);
    // Saved rows are restored under their own ids, so an id of 0 cannot be accepted. The spoilt
    // record is a channel, below a device whose id is intact, which shows that the check goes down
    // into the tree.
    saved.VideoDevices[2]->Channels[0]->ID = 0;
    auto back = Attempt([&] { return ErrOf(S().RollbackContainer(Ctx(), saved, "none")); });
    EXPECT_EQ(Msg(back), "a saved device, channel or stream has no id");
  });
  Case("deferring the references needs a transaction", [&] {
    auto ctx = PlainCtx();
    // A true value is an error here. PostgreSQL defers constraints only within the current
    // transaction, so outside one the setting would have no effect, and both calls report that
    // instead of seeming to succeed.
    EXPECT_TRUE(S().DisableTriggersForRollbackContainerVideoDevices(*ctx));
    EXPECT_TRUE(S().EnableTriggersForRollbackContainerVideoDevices(*ctx));
  });
}

}  // namespace
}  // namespace zc::store::tenancy
