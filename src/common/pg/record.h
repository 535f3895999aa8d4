// Declarative column forms of records.
//
// A record states once which column fills which field, beside its JSON form, and every read and
// write of the record goes through that table:
//
//   template <> struct zc::pg::Columns<zc::model::Site> {
//     using T = zc::model::Site;
//     static constexpr auto fields = zc::Fields(
//         zc::pg::Col("id", &T::ID), zc::pg::Col("domain_id", &T::DomainID), zc::pg::Col("name", &T::Name),
//         zc::pg::Col("description", &T::Description), zc::pg::Col("history_time", &T::HistoryTime));
//   };
//
// - `Col(name, &T::Field)`: one column. Nullable columns take nullable fields (std::optional,
//   SqlNull, std::shared_ptr): a NULL read into a plain field is an error.
// - `Nested("user_node.", &T::UserNode)`: a joined record whose columns come back under a dotted
//   prefix ("user_node.id" fills UserNode.ID); the field may be a record or a shared_ptr to one.
// - `Base<B>()`: the columns of a base class, as an embedded record; where two entries share a
//   column name, the first one declared fills it.
// - `kSealed` marks a column that must hold a readable secret in its encrypted form: writing a
//   value that is neither empty nor in that form fails (see common/pg/secrets.h).
// - `kNullAsZero` lets a plain field read a NULL as its zero value (false, 0, empty text): for
//   nullable columns whose NULL means the same as the column default (old rows written before a
//   default existed), such as a flag column "boolean NULL DEFAULT false".
//
// Reading is strict: a result column that no entry names fails the read ("missing destination
// name x in model::Site"), so a whole-row read needs a record that covers every column.
#pragma once

#include <string_view>
#include <tuple>

#include "common/fieldlist.h"
#include "common/pg/value.h"

namespace zc::pg {

enum ColFlags : unsigned {
  kNone = 0,
  kSealed = 1u << 0,
  kNullAsZero = 1u << 1,
};

template <class T, class M>
struct ColDesc {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr ColDesc<T, M> Col(std::string_view name, M T::*member, unsigned flags = kNone) {
  return ColDesc<T, M>{name, member, flags};
}

template <class T, class M>
struct NestedDesc {
  std::string_view prefix;
  M T::*member;
};

template <class T, class M>
constexpr NestedDesc<T, M> Nested(std::string_view prefix, M T::*member) {
  return NestedDesc<T, M>{prefix, member};
}

template <class B>
struct BaseDesc {};

template <class B>
constexpr BaseDesc<B> Base() {
  return BaseDesc<B>{};
}

// Specialise with `static constexpr auto fields = zc::Fields(Col(...), ...);`.
template <class T>
struct Columns;

template <class T>
concept Record = requires { Columns<T>::fields; };

}  // namespace zc::pg
