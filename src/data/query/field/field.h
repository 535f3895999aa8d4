// The field-values service: which values an event field can take, for the filter pickers of
// report and dashboard editors. A dictionary field gives keys with display values, from an
// outside service or from the events themselves (each key with the value of its latest event);
// a plain field gives the distinct values of the event tables, or the values an outside source
// lists, searched and paged. The caller's filter carries its scope and is extended in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "data/engine/runner.h"
#include "data/query/clients.h"

namespace zc::data::query::field {

// One value: JSON "key", and "value" (left out when absent).
struct Field {
  loose::Value Key;
  std::optional<loose::Value> Value;
};
// The JSON array of the values.
Result<std::string> FieldsJSON(const std::vector<Field>& fields);

struct DictionaryFieldRequest {
  std::string Token;  // the user's bearer token, or empty
  std::string TokenType;
  std::string Lang;
  std::string ParentValue;
  std::vector<int64_t> Domains;  // the caller's domains: a parent domain outside them lists nothing
  int64_t Limit = 0;  // the page size of the cloud's domain listings
};

// Unwrapped, so that the handlers can tell them apart: 404 and 400.
const Error& ErrFieldNotFound();                 // "field not found"
const Error& ErrInvalidFieldType();              // "invalid field type"
const Error& ErrParentFieldValueNotSpecified();  // "parent field value not specified"

// The most values one answer holds: an answer is held whole while it is made, so a field whose
// events hold more distinct values than this (a filter that matches everything, no limit) is
// refused once the value beyond the bound comes, rather than read whole into the process. Both
// unwrapped, answered 400: "more than 100000 values: ask with a limit, or narrow the filter" (plain
// fields, which are paged), "more than 100000 values: narrow the filter" (dictionary fields).
inline constexpr int64_t kMaxValues = 100'000;
const Error& ErrTooManyValues();
const Error& ErrTooManyDictionaryValues();

// The key of the pseudo-list of no list at all, and its display value.
inline constexpr std::string_view kNotInAnyListKey = "00000000-0000-0000-0000-000000000000";
inline constexpr std::string_view kNotInAnyList = "Not in any list";
// The VMS's default camera group and the translation key of its name.
inline constexpr std::string_view kDefaultCameraGroup = "e2f20843-7ce5-d04c-8a4f-826e8b16d39c";
inline constexpr std::string_view kDefaultCameraGroupName = "camera.group.default.name";

struct Values {
  std::vector<Field> fields;
  int64_t total = 0;
};

class Service {
 public:
  // The configuration sync client may be null.
  Service(std::shared_ptr<const engine::Engine> engine, std::shared_ptr<DictionaryClient> dictionary,
          std::shared_ptr<ConfigSyncClient> config_sync, std::shared_ptr<ZarnexNetClient> cloud,
          std::shared_ptr<VMSManagerClient> vms_manager, std::shared_ptr<ZarnexNextClient> next, std::string vendor)
      : queryEngine(std::move(engine)), dictClient(std::move(dictionary)), configSyncClient(std::move(config_sync)),
        znClient(std::move(cloud)), vmsManagerClient(std::move(vms_manager)), nextClient(std::move(next)),
        vendor(std::move(vendor)) {}

  // Values of a field of type "dictionary"; neither searched nor paged. Of the events, at most
  // kMaxValues rows of each table and kMaxValues values in all (else ErrTooManyDictionaryValues).
  Result<Values> GetDictionaryFieldValues(const Context& ctx, int64_t user, std::string_view team, std::string_view name,
                                          engine::Filter& filter, const DictionaryFieldRequest& request) const;
  // Values of a field of type "set", "string", "number" or "datetime" (the requested type must be
  // the descriptor's), searched and paged. Of the events, a page of at most kMaxValues values in
  // all (else ErrTooManyValues). The cameras of a VMS hosting site (parent) are those of one of
  // the team's own sites (team: its name, the site's customer id); another's site has none.
  Result<Values> GetNonDictionaryFieldValues(std::string_view type, std::string_view name, std::string_view lang,
                                             std::string_view parent, std::string_view team,
                                             const std::vector<int64_t>& domains,
                                             engine::Filter& filter, std::string_view search, int64_t limit,
                                             int64_t offset) const;
  // The token's online domains. Errors: "failed to get domains from cloud: %w", "failed to find at
  // least one online domain".
  Result<std::vector<int64_t>> GetOnlineDomainIDs(std::string_view token, int64_t page_size) const;

 private:
  // The descriptors and the tables to search for a field that has a descriptor.
  struct Common {
    engine::EventsFieldsDescriptors descriptors;
    engine::EventsTables tables;
  };
  Result<Common> Start(std::string_view name) const;
  Result<std::vector<Field>> External(const Context& ctx, int64_t user, std::string_view team,
                                      const engine::FieldDescriptor& d, const DictionaryFieldRequest& r) const;
  Result<std::vector<Field>> Lists(bool faces, int64_t user, std::string_view token) const;
  Result<std::map<std::string, std::string>> CameraGroups(const std::vector<int64_t>& domains) const;
  Result<std::vector<int64_t>> DomainsOrAll(const std::vector<int64_t>& domains, std::string_view token,
                                            int64_t page_size) const;

  std::shared_ptr<const engine::Engine> queryEngine;
  std::shared_ptr<DictionaryClient> dictClient;
  std::shared_ptr<ConfigSyncClient> configSyncClient;
  std::shared_ptr<ZarnexNetClient> znClient;
  std::shared_ptr<VMSManagerClient> vmsManagerClient;
  std::shared_ptr<ZarnexNextClient> nextClient;
  std::string vendor;
};

// Search and paging of outside values: values whose display value (lower-cased text, "<nil>"
// when absent) contains the search text; then from the offset, at most limit (0: all).
Values SearchAndPage(std::vector<Field> values, std::string_view search, int64_t limit, int64_t offset);

}  // namespace zc::data::query::field
