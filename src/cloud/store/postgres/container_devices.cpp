// The video devices of hosted containers with their channels and streams: the tree's creation,
// reads, changes and deletion, and the deferral of the references to devices during a roll-back.
#include <fmt/format.h>

#include <unordered_map>

#include "cloud/store/postgres/queries.h"
#include "cloud/store/postgres/store.h"
#include "common/pg/insert.h"

namespace zc::store {

namespace {

using model::ContainerVideoDevice;
using model::ContainerVideoDeviceChannel;
using model::ContainerVideoDeviceStream;

// Stores and reads a tree of three levels: a container's devices, their channels, and the
// channels' streams. Inserts go from the top down, because a child row needs its parent's id;
// deletes go from the bottom up. The devicetree functions work on a Runner handed to them, so
// container operations can run them inside their own transaction, while the Store methods add the
// connection or the transaction around the same code. Null entries in the lists passed to the
// writing methods are skipped. Deferring the references to devices needs a context that already
// carries a transaction.
const pg::Insert<ContainerVideoDevice> kInsertContainerDevice(
    "container_video_devices",
    {"container_id", "archive_depth_days", "name", "type", "channels_count", "percent_records_per_day", "vms_uid",
     "create_time"},
    {"id"});
// The id that comes back is what CreateChannels puts into the channel_id of the channel's streams.
const pg::Insert<ContainerVideoDeviceChannel> kInsertChannel("container_video_device_channels",
                                                             {"name", "vms_uid", "container_video_device_id"}, {"id"});
const pg::Insert<ContainerVideoDeviceStream> kInsertStream(
    "container_video_device_streams", {"channel_id", "resolution", "fps", "codec", "bitrate", "detectors"}, {"id"});
// The same rows with the ids they had, for a roll-back.
const pg::Insert<ContainerVideoDevice> kRestoreDevice(
    "container_video_devices",
    {"id", "container_id", "archive_depth_days", "name", "type", "channels_count", "percent_records_per_day",
     "vms_uid", "create_time"});
const pg::Insert<ContainerVideoDeviceChannel> kRestoreChannel(
    "container_video_device_channels", {"id", "name", "vms_uid", "container_video_device_id"});
const pg::Insert<ContainerVideoDeviceStream> kRestoreStream(
    "container_video_device_streams", {"id", "channel_id", "resolution", "fps", "codec", "bitrate", "detectors"});

// Leaves container_id, type, vms_uid and create_time as they are; vms_uid is set through
// kUpdateDeviceVmsUID instead.
const pg::Statement kUpdateDevice(
    "UPDATE container_video_devices SET channels_count = $2, percent_records_per_day = $3, name = $4, "
    "archive_depth_days = $5 WHERE id = $1");
const pg::Statement kUpdateChannelName("UPDATE container_video_device_channels SET name = $2 WHERE id = $1");
const pg::Statement kUpdateStream(
    "UPDATE container_video_device_streams SET resolution = $2, fps = $3, codec = $4, bitrate = $5, detectors = $6 "
    "WHERE id = $1");

// $2: whether only a live container's tree is deleted.
const pg::Statement kDeleteContainerStreams(R"(
DELETE FROM container_video_device_streams s
USING container_video_device_channels ch, container_video_devices d, containers c
WHERE s.channel_id = ch.id AND ch.container_video_device_id = d.id AND d.container_id = c.id
  AND c.id = $1 AND (NOT $2::bool OR c.history_time IS NULL))");
// Finds its channels through the device rows, so it has to run before kDeleteContainerDevices, and
// after the statement for streams, which finds them through these channels.
const pg::Statement kDeleteContainerChannels(R"(
DELETE FROM container_video_device_channels ch
USING container_video_devices d, containers c
WHERE ch.container_video_device_id = d.id AND d.container_id = c.id
  AND c.id = $1 AND (NOT $2::bool OR c.history_time IS NULL))");
// With $2 false the bracket is true for each container, removed or not. With $2 true and
// history_time set, it is false and no row goes.
const pg::Statement kDeleteContainerDevices(R"(
DELETE FROM container_video_devices d
USING containers c
WHERE d.container_id = c.id AND c.id = $1 AND (NOT $2::bool OR c.history_time IS NULL))");

// Load appends rows in the order they arrive, so ordering by id here and in the next two
// statements is what leaves devices, channels and streams sorted by id in the finished tree.
const pg::Statement kLoadDevices("SELECT * FROM container_video_devices WHERE container_id = ANY($1) ORDER BY id");
const pg::Statement kLoadChannels(
    "SELECT * FROM container_video_device_channels WHERE container_video_device_id = ANY($1) ORDER BY id");
const pg::Statement kLoadStreams("SELECT * FROM container_video_device_streams WHERE channel_id = ANY($1) ORDER BY id");

const pg::Statement kGetDeviceByID("SELECT * FROM container_video_devices WHERE id = $1");
// Rows come in no set order, an id without a row is left out, and an id listed twice still gives
// one row; a caller must match the results by id, not by position.
const pg::Statement kGetDevicesByIDs("SELECT * FROM container_video_devices WHERE id = ANY($1)");
// There is no ORDER BY, so which of several matching devices comes back is not fixed. The type is
// $1 and the container $2, the order in which GetAnyFreeVideoDeviceByType passes them.
const pg::Statement kGetAnyFreeDeviceByType(
    "SELECT * FROM container_video_devices WHERE container_id = $2 AND type = $1 AND (vms_uid IS NULL OR vms_uid = '') "
    "LIMIT 1");
// FOR UPDATE holds the row until the transaction ends, so the answer stays true for the caller
// only that long. The coalesce keeps a null vms_uid from making the answer null.
const pg::Statement kLockFreeContainerVideoDevice(
    "SELECT coalesce(vms_uid, '') = '' FROM container_video_devices WHERE id = $1 FOR UPDATE");
// Covers the devices of every container, removed ones included, since containers is not joined.
const pg::Statement kGetOnlyMultiChannelDevices("SELECT * FROM container_video_devices WHERE channels_count > 1");
const pg::Statement kGetVideoDeviceChannels(
    "SELECT * FROM container_video_device_channels WHERE container_video_device_id = $1 ORDER BY id");
const pg::Statement kGetStreamsByChannelID(
    "SELECT * FROM container_video_device_streams WHERE channel_id = $1 ORDER BY id");
// A name used by two devices is listed twice. Removed containers, and a removed domain, contribute
// nothing.
const pg::Statement kGetVideoDeviceNamesInDomain(R"(
SELECT d.name FROM container_video_devices d
JOIN containers c ON c.id = d.container_id
JOIN domain dm ON dm.id = c.domain_id
WHERE c.domain_id = $1 AND c.history_time IS NULL AND dm.history_time IS NULL)");

const pg::Statement kUpdateDeviceVmsUID("UPDATE container_video_devices SET vms_uid = $2 WHERE id = $1");
const pg::Statement kUpdateStreamChannelID("UPDATE container_video_device_streams SET channel_id = $2 WHERE id = $1");
const pg::Statement kDeleteStreamsByIDs("DELETE FROM container_video_device_streams WHERE id = ANY($1)");
const pg::Statement kDeleteChannelsByIDs("DELETE FROM container_video_device_channels WHERE id = ANY($1)");
const pg::Statement kDeleteDevicesByIDs("DELETE FROM container_video_devices WHERE id = ANY($1)");

// The foreign keys that point at container_video_devices (deferrable since the schema allows a
// container's devices to be put back in one transaction).
constexpr std::string_view kDeviceReferences =
    "container_video_device_channels_container_video_device_id_fkey, domain_device_bind_container_device_id_fkey";

// Copies the pointers, not the records: what CreateTree and InsertAll write through the result,
// such as new ids, reaches the caller's own records.
template <class T>
std::vector<std::shared_ptr<T>> Present(const std::vector<std::shared_ptr<T>>& items) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(items.size());
  for (const auto& p : items) {
    if (p) out.push_back(p);
  }
  return out;
}

// Inserts the records in as few statements as the insert allows; with a returned id, writes it
// back into each record.
template <class T>
Error InsertAll(const pg::Runner& r, const pg::Insert<T>& insert, const std::vector<std::shared_ptr<T>>& items) {
  // The insert works on a list of plain records, so the shared ones are copied first, in the same
  // order; new ids land in the copies.
  std::vector<T> rows;
  rows.reserve(items.size());
  for (const auto& p : items) rows.push_back(*p);
  // Leaving here on an error means that no record of this level has had its ID changed.
  if (auto err = insert.Many(r, rows); err) return err;
  // Index i names the same record in both lists. For the restoring inserts, which return no id,
  // rows[i].ID is still the id copied above, so the assignment changes nothing.
  for (size_t i = 0; i < items.size(); ++i) items[i]->ID = rows[i].ID;
  return {};
}

// Saves the channels in one batch and then all their streams in another, rather than going channel
// by channel. Each channel must already carry the id of its device. With restore set, both levels
// keep the ids in the records; otherwise the database gives new ones.
Error CreateChannels(const pg::Runner& r, const Store::Channels& channels, bool restore) {
  const auto present = Present(channels);
  if (auto err = InsertAll(r, restore ? kRestoreChannel : kInsertChannel, present); err) return err;
  Store::Streams streams;
  for (const auto& ch : present) {
    for (const auto& s : Present(ch->Streams)) {
      // The channel's id is known only after the insert above. Whatever ChannelID the stream held
      // before is overwritten, so its place in the tree decides its parent.
      s->ChannelID = ch->ID;
      streams.push_back(s);
    }
  }
  return InsertAll(r, restore ? kRestoreStream : kInsertStream, streams);
}

// The optional time also selects the mode. With a time, the rows are new: the devices get that
// CreateTime and all levels get fresh ids. Without one, the rows are put back with the ids and
// creation times they had. In both modes the devices are tied to containerID, whatever ContainerID
// they held.
Error CreateTree(const pg::Runner& r, int64_t containerID, const Store::Devices& devices,
                 const std::optional<model::Time>& now) {
  const auto present = Present(devices);
  for (const auto& d : present) {
    d->ContainerID = containerID;
    if (now) d->CreateTime = *now;
  }
  if (auto err = InsertAll(r, now ? kInsertContainerDevice : kRestoreDevice, present); err) return err;
  Store::Channels channels;
  for (const auto& d : present) {
    for (const auto& ch : Present(d->Channels)) {
      // Done after the devices are inserted, since a new device has no id before that; all
      // channels are then saved together, across devices.
      ch->ContainerVideoDeviceID = d->ID;
      channels.push_back(ch);
    }
  }
  // No time means a roll-back, so the lower levels must use the restoring inserts as well.
  return CreateChannels(r, channels, !now);
}

// Built on the first call and kept on the heap for the life of the process, so the reference stays
// valid even while other static objects are being destroyed at exit.
const Error& ErrSavedWithoutID() {
  static const Error& err = *new Error(NewError("a saved device, channel or stream has no id"));
  return err;
}

// The restoring inserts write the id from the record, so a record that was never saved would put a
// 0 into the table. For example, device 7 with channel 12 and a stream whose ID is 0 is refused as
// a whole. Null entries are passed over, as the inserts pass over them.
Error CheckSavedIDs(const Store::Devices& devices) {
  for (const auto& d : Present(devices)) {
    if (d->ID <= 0) return ErrSavedWithoutID();
    for (const auto& ch : Present(d->Channels)) {
      if (ch->ID <= 0) return ErrSavedWithoutID();
      for (const auto& s : Present(ch->Streams)) {
        if (s->ID <= 0) return ErrSavedWithoutID();
      }
    }
  }
  return {};
}

// Deletes the rows with the listed ids: streams, then channels, then devices; empty lists run no
// statement.
Error DeleteByIDs(const pg::Runner& r, const std::vector<int64_t>& devices, const std::vector<int64_t>& channels,
                  const std::vector<int64_t>& streams) {
  // Rows that point at others leave first. An error stops the later steps, which is why the
  // callers that delete from more than one table run this in a transaction.
  if (!streams.empty()) {
    if (auto err = ExecOn(r, kDeleteStreamsByIDs, pg::In(streams)); err) return err;
  }
  if (!channels.empty()) {
    if (auto err = ExecOn(r, kDeleteChannelsByIDs, pg::In(channels)); err) return err;
  }
  if (!devices.empty()) {
    if (auto err = ExecOn(r, kDeleteDevicesByIDs, pg::In(devices)); err) return err;
  }
  return {};
}

// Lists only the streams held in the record, so the caller has to pass channels whose Streams are
// loaded; nothing is looked up in the database here.
void CollectChannel(const ContainerVideoDeviceChannel& ch, std::vector<int64_t>& channels,
                    std::vector<int64_t>& streams) {
  channels.push_back(ch.ID);
  for (const auto& s : Present(ch.Streams)) streams.push_back(s->ID);
}

const Error& ErrNoTxForDeferral() {
  static const Error& err =
      *new Error(NewError("the references to container video devices can be deferred only in a transaction"));
  return err;
}

// SET CONSTRAINTS lasts until the current transaction ends and has no effect outside one. Without
// a transaction in the context the request is therefore refused, rather than seeming to work and
// changing nothing.
Error SetDeviceReferences(Store& s, model::DBContext& ctx, std::string_view mode) {
  if (!ctx.GetStoreTx().has_value()) return ErrNoTxForDeferral();
  return s.doWithConn(ctx, [&](const pg::Runner& r) {
    // Constraint names and the mode cannot be bound as parameters, so they go into the text. Both
    // come from constants in this code, not from callers of the store.
    return r.ExecScript(fmt::format("SET CONSTRAINTS {} {}", kDeviceReferences, mode));
  });
}

}  // namespace

// ---- the tree, shared with the container operations ------------------------------------------

namespace devicetree {

// Runs several inserts, so the caller should supply a Runner that is inside a transaction. The new
// ids are written into the caller's devices, channels and streams.
Error Create(const pg::Runner& r, int64_t containerID, const Devices& devices, model::Time now) {
  return CreateTree(r, containerID, devices, now);
}

// The ids are checked before the first insert, so a tree with an unsaved record writes nothing.
// Rows that still hold these ids must be deleted beforehand, as RollbackContainer does.
Error Restore(const pg::Runner& r, int64_t containerID, const Devices& devices) {
  if (auto err = CheckSavedIDs(devices); err) return err;
  return CreateTree(r, containerID, devices, std::nullopt);
}

// Changes existing rows only: a device, channel or stream missing from the lists is not deleted,
// and a new one is not inserted. It runs one statement per record and stops at the first error,
// leaving it to the caller's transaction to undo the earlier ones.
Error Update(const pg::Runner& r, const Devices& devices) {
  for (const auto& d : Present(devices)) {
    if (auto err = ExecOn(r, kUpdateDevice, d->ID, d->ChannelsCount, d->PercentRecordsPerDay, d->Name,
                          d->ArchiveDepthDays);
        err) {
      return err;
    }
    for (const auto& ch : Present(d->Channels)) {
      if (auto err = ExecOn(r, kUpdateChannelName, ch->ID, ch->Name); err) return err;
      for (const auto& s : Present(ch->Streams)) {
        if (auto err = ExecOn(r, kUpdateStream, s->ID, s->Resolution, s->FPS, s->Codec, s->Bitrate, s->Detectors);
            err) {
          return err;
        }
      }
    }
  }
  return {};
}

// The order is fixed by how the statements find their rows: each joins upwards to the container,
// so deleting devices first would leave the channels and streams unreachable. With liveOnly, the
// tree of a removed container is left untouched and no error results.
Error DeleteAll(const pg::Runner& r, int64_t containerID, bool liveOnly) {
  if (auto err = ExecOn(r, kDeleteContainerStreams, containerID, liveOnly); err) return err;
  if (auto err = ExecOn(r, kDeleteContainerChannels, containerID, liveOnly); err) return err;
  return ExecOn(r, kDeleteContainerDevices, containerID, liveOnly);
}

// Reads the trees of many containers with one query per level, then joins the rows in memory
// through maps keyed by id. The containers are filled in place, and their earlier VideoDevices are
// dropped. With wrap, an error says which container, device or channel it belongs to; without it,
// the database error is returned as it came. The pointers must not be null.
Error Load(const pg::Runner& r, std::span<model::Container* const> containers, bool wrap) {
  std::vector<int64_t> containerIDs;
  for (auto* c : containers) {
    // Cleared before any early return, so a container without devices ends with an empty list and
    // not with old entries.
    c->VideoDevices.clear();
    containerIDs.push_back(c->ID);
  }
  if (containerIDs.empty()) return {};
  // Where a level fails, the error names the first container, device and channel of that level,
  // the one a read item by item would have stopped at.
  auto wrapDevices = [&](int64_t containerID, const Error& err) {
    return wrap ? Errorf("failed get video devices for container {}: {}", containerID, err) : err;
  };
  // Messages nest from the inside out: a failed read for device 8 of container 3 becomes "failed
  // get video devices for container 3: failed get channels for video device 8: ...".
  auto wrapChannels = [&](const ContainerVideoDevice& d, const Error& err) {
    return wrapDevices(d.ContainerID, wrap ? Errorf("failed get channels for video device {}: {}", d.ID, err) : err);
  };

  auto devices = r.Select<ContainerVideoDevice>(kLoadDevices, pg::In(containerIDs));
  if (!devices) return wrapDevices(containerIDs.front(), devices.error());
  if (devices->empty()) return {};
  std::unordered_map<int64_t, std::shared_ptr<ContainerVideoDevice>> byDevice;
  std::vector<int64_t> deviceIDs;
  for (auto& d : *devices) {
    // The map has no order of its own, so this list keeps the order of the query for the later
    // loops.
    deviceIDs.push_back(d.ID);
    byDevice[d.ID] = std::make_shared<ContainerVideoDevice>(std::move(d));
  }

  // A batch read that fails is read again item by item in the loader's order, so that the error
  // names the device or channel whose own read fails, as a read item by item would.
  auto channels = r.Select<ContainerVideoDeviceChannel>(kLoadChannels, pg::In(deviceIDs));
  if (!channels) {
    // No one has to be named in this mode, so the second round of reads is not needed.
    if (!wrap) return channels.error();
    for (int64_t id : deviceIDs) {
      auto one = r.Select<ContainerVideoDeviceChannel>(kGetVideoDeviceChannels, id);
      if (!one) return wrapChannels(*byDevice.at(id), one.error());
    }
    // Reached when the batch failed but every single read then succeeded. The load still fails,
    // with the batch's error under the first device.
    return wrapChannels(*byDevice.at(deviceIDs.front()), channels.error());
  }
  std::unordered_map<int64_t, std::shared_ptr<ContainerVideoDeviceChannel>> byChannel;
  std::vector<int64_t> channelIDs;
  for (auto& ch : *channels) {
    channelIDs.push_back(ch.ID);
    auto p = std::make_shared<ContainerVideoDeviceChannel>(std::move(ch));
    byChannel[p->ID] = p;
    // The lookup cannot miss, as the query asked only for channels of these devices. The map and
    // the device share one channel object, so streams added through byChannel show up in the tree.
    byDevice.at(p->ContainerVideoDeviceID)->Channels.push_back(p);
  }

  // Without channels there are no streams to ask for, but the devices must still be handed to
  // their containers below.
  if (!channelIDs.empty()) {
    auto streams = r.Select<ContainerVideoDeviceStream>(kLoadStreams, pg::In(channelIDs));
    if (!streams) {
      if (!wrap) return streams.error();
      auto wrapStreams = [&](const ContainerVideoDeviceChannel& ch, const Error& err) {
        return wrapChannels(*byDevice.at(ch.ContainerVideoDeviceID),
                            Errorf("failed get streams for video device channel {}: {}", ch.ID, err));
      };
      // Walks the tree, not channelIDs, because the two orders can differ: if device 1 has channel
      // 5 and device 2 has channel 4, channel 5 is read first here, while channelIDs starts with
      // 4.
      for (int64_t id : deviceIDs) {
        for (const auto& ch : byDevice.at(id)->Channels) {
          auto one = r.Select<ContainerVideoDeviceStream>(kGetStreamsByChannelID, ch->ID);
          if (!one) return wrapStreams(*ch, one.error());
        }
      }
      return wrapStreams(*byChannel.at(channelIDs.front()), streams.error());
    }
    for (auto& s : *streams) {
      auto p = std::make_shared<ContainerVideoDeviceStream>(std::move(s));
      byChannel.at(p->ChannelID)->Streams.push_back(p);
    }
  }

  // The containers get their devices only now, after all reads have succeeded. An error above
  // therefore leaves them with empty lists, not with half a tree.
  std::unordered_map<int64_t, model::Container*> byContainer;
  for (auto* c : containers) byContainer[c->ID] = c;
  for (int64_t id : deviceIDs) {
    const auto& d = byDevice.at(id);
    byContainer.at(d->ContainerID)->VideoDevices.push_back(d);
  }
  return {};
}

}  // namespace devicetree

// ---- operations --------------------------------------------------------------------------------

Error Store::CreateVideoDevices(model::DBContext& ctx, int64_t containerID, const Devices& devices) {
  // Taken once, so all devices of the call share the same creation time.
  const auto now = HostNow();
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return devicetree::Create(r, containerID, devices, now); });
}

// Saves the streams under the channels too. ContainerVideoDeviceID must be set by the caller,
// because no device is inserted here to supply it.
Error Store::CreateVideoDeviceChannels(model::DBContext& ctx, const Channels& channels) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return CreateChannels(r, channels, false); });
}

// Each stream must already have its ChannelID. The new ids are written into the caller's records.
Error Store::CreateVideoDeviceStreams(model::DBContext& ctx, const Streams& streams) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return InsertAll(r, kInsertStream, Present(streams)); });
}

Result<int64_t> Store::InsertNewContainerVideoDeviceChannel(model::DBContext& ctx,
                                                            const model::ContainerVideoDeviceChannel& channel) {
  // The insert writes the new id into the record it is given, so it works on a copy; the caller's
  // channel stays unchanged and learns the id from the result. Streams in the record are not
  // saved.
  auto row = channel;
  auto err = doWithConn(ctx, [&](const pg::Runner& r) { return kInsertChannel.One(r, row); });
  if (err) return Fail(err);
  return row.ID;
}

Error Store::RestoreVideoDevices(model::DBContext& ctx, int64_t containerID, const Devices& devices) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return devicetree::Restore(r, containerID, devices); });
}

Result<model::ContainerVideoDevice> Store::GetContainerVideoDeviceByID(model::DBContext& ctx, int64_t id) {
  return getOne<ContainerVideoDevice>(ctx, kGetDeviceByID, id);
}

Result<std::vector<model::ContainerVideoDevice>> Store::GetContainerVideoDevicesByIDs(model::DBContext& ctx,
                                                                                     const std::vector<int64_t>& ids) {
  return selectAll<ContainerVideoDevice>(ctx, kGetDevicesByIDs, pg::In(ids));
}

Result<model::ContainerVideoDevice> Store::GetAnyFreeVideoDeviceByType(model::DBContext& ctx, const std::string& type,
                                                                       int64_t containerID) {
  return getOne<ContainerVideoDevice>(ctx, kGetAnyFreeDeviceByType, type, containerID);
}

Result<std::vector<model::ContainerVideoDevice>> Store::GetOnlyMultiChannelDevices(model::DBContext& ctx) {
  return selectAll<ContainerVideoDevice>(ctx, kGetOnlyMultiChannelDevices);
}

Result<std::vector<model::ContainerVideoDeviceChannel>> Store::GetVideoDeviceChannels(model::DBContext& ctx,
                                                                                     int64_t deviceID) {
  return selectAll<ContainerVideoDeviceChannel>(ctx, kGetVideoDeviceChannels, deviceID);
}

Result<std::vector<model::ContainerVideoDeviceStream>> Store::GetContainerVideoDeviceStreamsByChannelID(
    model::DBContext& ctx, int64_t channelID) {
  return selectAll<ContainerVideoDeviceStream>(ctx, kGetStreamsByChannelID, channelID);
}

Result<std::vector<model::ContainerVideoDeviceStream>>
Store::GetContainerVideoDeviceStreamsByContainerVideoDeviceChannelID(model::DBContext& ctx, int64_t channelID) {
  return GetContainerVideoDeviceStreamsByChannelID(ctx, channelID);
}

Result<std::vector<std::string>> Store::GetVideoDeviceNamesInDomain(model::DBContext& ctx, int64_t domainID) {
  return selectAll<std::string>(ctx, kGetVideoDeviceNamesInDomain, domainID);
}

// Call it within the transaction that goes on to use the device: without one, the row lock ends
// with the statement and another session may take the device at once.
Result<bool> Store::LockFreeContainerVideoDevice(model::DBContext& ctx, int64_t id) {
  return getOne<bool>(ctx, kLockFreeContainerVideoDevice, id);
}

Error Store::UpdateContainerVideoDevice(model::DBContext& ctx, int64_t id, const std::string& vmsUID) {
  return exec(ctx, kUpdateDeviceVmsUID, id, vmsUID);
}

Error Store::UpdateContainerVideoDeviceStreamChannelID(model::DBContext& ctx, int64_t streamID, int64_t channelID) {
  return exec(ctx, kUpdateStreamChannelID, streamID, channelID);
}

Error Store::UpdateVideoDevices(model::DBContext& ctx, const Devices& devices) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return devicetree::Update(r, devices); });
}

Error Store::DeleteVideoDevices(model::DBContext& ctx, const Devices& devices) {
  std::vector<int64_t> deviceIDs, channelIDs, streamIDs;
  for (const auto& d : Present(devices)) {
    deviceIDs.push_back(d->ID);
    for (const auto& ch : Present(d->Channels)) CollectChannel(*ch, channelIDs, streamIDs);
  }
  // With nothing to delete, no transaction is opened.
  if (deviceIDs.empty()) return {};
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return DeleteByIDs(r, deviceIDs, channelIDs, streamIDs); });
}

// The devices stay, and their channels_count is not adjusted here.
Error Store::DeleteVideoDeviceChannels(model::DBContext& ctx, const Channels& channels) {
  std::vector<int64_t> channelIDs, streamIDs;
  for (const auto& ch : Present(channels)) CollectChannel(*ch, channelIDs, streamIDs);
  if (channelIDs.empty()) return {};
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return DeleteByIDs(r, {}, channelIDs, streamIDs); });
}

Error Store::DeleteVideoDeviceStreams(model::DBContext& ctx, const Streams& streams) {
  std::vector<int64_t> streamIDs;
  for (const auto& s : Present(streams)) streamIDs.push_back(s->ID);
  if (streamIDs.empty()) return {};
  // A single statement is atomic by itself, so unlike the two deletions above this one asks for no
  // transaction.
  return doWithConn(ctx, [&](const pg::Runner& r) { return DeleteByIDs(r, {}, {}, streamIDs); });
}

// Passes liveOnly as true: once a container is marked as removed, this leaves its devices in
// place. FullDeleteContainer clears them in either case.
Error Store::DeleteAllContainerVideoDevicesWithStreams(model::DBContext& ctx, int64_t containerID) {
  return doInTxWithConn(ctx, [&](const pg::Runner& r) { return devicetree::DeleteAll(r, containerID, true); });
}

// No trigger is switched off. The foreign keys on devices are only checked later, at commit or
// when EnableTriggersForRollbackContainerVideoDevices is called, whichever comes first.
Error Store::DisableTriggersForRollbackContainerVideoDevices(model::DBContext& ctx) {
  return SetDeviceReferences(*this, ctx, "DEFERRED");
}

// Going back to IMMEDIATE also checks the changes made while the keys were deferred, so a
// reference left without its device makes this call fail.
Error Store::EnableTriggersForRollbackContainerVideoDevices(model::DBContext& ctx) {
  return SetDeviceReferences(*this, ctx, "IMMEDIATE");
}

}  // namespace zc::store
