// Fixed lists of field descriptors: the tables that records declare for their JSON form, their
// columns, their validation rules and their MessagePack form.
//
//   static constexpr auto fields = zc::Fields(Field("id", &T::ID), Field("name", &T::Name));
//
// A table is evaluated in every file that includes its record's header, so its type must be cheap
// for the compiler: std::tuple's constructors carry overload constraints that the compiler checks
// for every element of every table (a large record cost seconds per file that sees it). A
// FieldList has one plain constructor and nothing else. Readers of a table use FieldAt<I>,
// FieldCount and ApplyFields, which also take a std::tuple.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

namespace zc {

namespace fieldlist_detail {

template <std::size_t I, class T>
struct Slot {
  T value;
};

template <class Seq, class... Ts>
struct Slots;

template <std::size_t... I, class... Ts>
struct Slots<std::index_sequence<I...>, Ts...> : Slot<I, Ts>... {
  constexpr explicit Slots(const Ts&... v) : Slot<I, Ts>{v}... {}
};

template <std::size_t I, class T>
constexpr const T& At(const Slot<I, T>& s) {
  return s.value;
}

}  // namespace fieldlist_detail

template <class... Ts>
struct FieldList : fieldlist_detail::Slots<std::index_sequence_for<Ts...>, Ts...> {
  using fieldlist_detail::Slots<std::index_sequence_for<Ts...>, Ts...>::Slots;
};

template <class... Ts>
constexpr FieldList<Ts...> Fields(const Ts&... v) {
  return FieldList<Ts...>(v...);
}

// The entries of a, then those of b: a record that extends another's table.
template <class... As, class... Bs>
constexpr FieldList<As..., Bs...> ConcatFields(const FieldList<As...>& a, const FieldList<Bs...>& b) {
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return FieldList<As..., Bs...>(fieldlist_detail::At<I>(a)..., fieldlist_detail::At<J>(b)...);
  }(std::index_sequence_for<As...>{}, std::index_sequence_for<Bs...>{});
}

template <class L>
struct FieldCountOf;
template <class... Ts>
struct FieldCountOf<FieldList<Ts...>> {
  static constexpr std::size_t value = sizeof...(Ts);
};
template <class... Ts>
struct FieldCountOf<std::tuple<Ts...>> {
  static constexpr std::size_t value = sizeof...(Ts);
};

// The number of entries of a table (a FieldList or a std::tuple), cv-qualifiers ignored.
template <class L>
inline constexpr std::size_t FieldCount = FieldCountOf<std::remove_cv_t<L>>::value;

template <std::size_t I, class... Ts>
constexpr const auto& FieldAt(const FieldList<Ts...>& l) {
  return fieldlist_detail::At<I>(l);
}
template <std::size_t I, class... Ts>
constexpr const auto& FieldAt(const std::tuple<Ts...>& t) {
  return std::get<I>(t);
}

// The type of entry I of a table.
template <std::size_t I, class L>
using FieldType = std::remove_cvref_t<decltype(FieldAt<I>(std::declval<const L&>()))>;

// f(entry0, entry1, ...), as std::apply does for a tuple.
template <class F, class... Ts>
constexpr decltype(auto) ApplyFields(F&& f, const FieldList<Ts...>& l) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
    return std::forward<F>(f)(fieldlist_detail::At<I>(l)...);
  }(std::index_sequence_for<Ts...>{});
}
template <class F, class... Ts>
constexpr decltype(auto) ApplyFields(F&& f, const std::tuple<Ts...>& t) {
  return std::apply(std::forward<F>(f), t);
}

}  // namespace zc
