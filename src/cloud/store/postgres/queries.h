// Helpers shared by the store's operations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloud/model/site.h"
#include "common/pg/rows.h"
#include "common/pg/runner.h"

namespace zc::store {

// text with a backslash before every '\', '%' and '_', for "LIKE ... ESCAPE '\'": the text
// matches itself only, never as a pattern.
std::string EscapeLike(std::string_view text);

// Every column of users that the user record maps, as a select list (qualified by alias when
// given). The table may still carry its old global_role_id, so whole-row reads name columns.
std::string UserColumns(std::string_view alias = {});

// "a = $first, b = $first+1, ...": the SET list of an update of the named columns.
std::string SetList(std::span<const std::string_view> columns, int first = 1);

// Runs an update of the named columns of the row with the given id, built at run time from
// names the operation chose (never from a request): "UPDATE table SET a = $1, ... WHERE id = $n"
// followed by tail; args hold the columns' values, the id is added after them. With `into`, the
// first returned row is read into it (pg::ErrNoRows() when none).
template <class T = std::nullptr_t>
Error UpdateByID(const pg::Runner& r, std::string_view table, std::span<const std::string_view> columns,
                 pg::Args args, int64_t id, std::string_view tail = {}, T* into = nullptr);

// Runs a statement on a runner for its effect.
template <class... A>
Error ExecOn(const pg::Runner& r, const pg::Statement& s, const A&... a) {
  auto n = r.Exec(s, a...);
  return n ? Error() : n.error();
}

// The device trees of hosted containers (container_devices.cpp), shared by the container and
// device operations. Each runs on the runner it is given.
namespace devicetree {

using Devices = std::vector<std::shared_ptr<model::ContainerVideoDevice>>;

// Inserts the devices under the container with their channels and streams, the creation time
// set to now, and writes the container id, the new ids and the parents' ids into the records.
Error Create(const pg::Runner& r, int64_t containerID, const Devices& devices, model::Time now);
// Inserts saved devices, channels and streams with the ids, uids and creation times they carry.
Error Restore(const pg::Runner& r, int64_t containerID, const Devices& devices);
// Names, counts and archive depths of the devices, names of their channels, parameters of their
// streams.
Error Update(const pg::Runner& r, const Devices& devices);
// Deletes the streams, channels and devices of the container; with liveOnly, only while the
// container is live.
Error DeleteAll(const pg::Runner& r, int64_t containerID, bool liveOnly);
// Fills VideoDevices of each container (devices, channels and streams ordered by id). With wrap,
// an error names the container, device and channel whose part failed ("failed get video devices
// for container %d: failed get channels for video device %d: ...").
Error Load(const pg::Runner& r, std::span<model::Container* const> containers, bool wrap);

}  // namespace devicetree

std::string UpdateByIDSQL(std::string_view table, std::span<const std::string_view> columns, std::string_view tail);

template <class T>
Error UpdateByID(const pg::Runner& r, std::string_view table, std::span<const std::string_view> columns,
                 pg::Args args, int64_t id, std::string_view tail, T* into) {
  args.push_back(pg::ToArg(id));
  auto rs = r.Query(pg::Statement::Dynamic(UpdateByIDSQL(table, columns, tail)), args);
  if (!rs) return rs.error();
  if constexpr (!std::is_same_v<T, std::nullptr_t>) {
    if (into != nullptr) return pg::ScanFirst(*rs, *into);
  }
  return {};
}

}  // namespace zc::store
