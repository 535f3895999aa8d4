// The statements over a watch list's bindings to the domain tree: face and plate lists keep
// theirs alike, in <kind>_list_domain_node_bind with the list in <kind>_list_id. A binding is
// live while its history_time is NULL; unbinding sets it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/pg/insert.h"
#include "common/pg/statement.h"

namespace zc::store {

template <class Bind>
struct ListBindings {
  // table and list_column must outlive the statements (string literals).
  ListBindings(std::string_view table, std::string_view list_column)
      : insert(std::string(table), {list_column, "domain_node_id", "create_time", "history_time"}, {}, pg::kMaxParams),
        of_lists(Sql("SELECT * FROM {t} WHERE {l} = ANY($1) AND history_time IS NULL", table, list_column)),
        bound_list_ids(Sql("SELECT DISTINCT {l} FROM {t} WHERE {l} = ANY($1) AND history_time IS NULL", table,
                           list_column)),
        is_bound(Sql("SELECT EXISTS (SELECT 1 FROM {t} WHERE {l} = $1 AND domain_node_id = $2 "
                     "AND history_time IS NULL)",
                     table, list_column)),
        directly_bound(Sql("SELECT {l} FROM {t} WHERE domain_node_id = $1 AND history_time IS NULL", table,
                           list_column)),
        reaching(Sql(std::string(kReach) + "b.history_time IS NULL", table, list_column)),
        reaching_at(Sql(std::string(kReach) + "b.create_time <= $2 AND (b.history_time IS NULL OR b.history_time > $2)",
                        table, list_column)),
        unbound_in_window(
            Sql(std::string(kReach) + "b.history_time > $2 AND b.history_time <= $3", table, list_column)),
        unbind_lists(Sql("UPDATE {t} SET history_time = $2 WHERE {l} = ANY($1)", table, list_column)),
        unbind_nodes(Sql("UPDATE {t} SET history_time = $2 WHERE domain_node_id = ANY($1)", table, list_column)),
        unbind_list_from_nodes(
            Sql("UPDATE {t} SET history_time = $3 WHERE {l} = $1 AND domain_node_id = ANY($2)", table, list_column)) {}

  pg::Insert<Bind> insert;
  // $1 lists: their live bindings; the lists among them that have one.
  pg::Statement of_lists, bound_list_ids;
  // $1 list, $2 node: whether the list is bound to that very node.
  pg::Statement is_bound;
  // $1 node: the lists bound to that very node.
  pg::Statement directly_bound;
  // $1 nodes: the lists whose binding reaches one of them; those whose binding did at $2; with
  // $2 < history_time <= $3, those unbound in that window.
  pg::Statement reaching, reaching_at, unbound_in_window;
  // Unbind at $2 the bindings of lists $1, of nodes $1; at $3 those of list $1 to nodes $2.
  pg::Statement unbind_lists, unbind_nodes, unbind_list_from_nodes;

 private:
  // A binding on a live node reaches that node and every node below it.
  static constexpr std::string_view kReach =
      "SELECT DISTINCT b.{l} FROM {t} b "
      "JOIN domain_nodes dn_root ON dn_root.id = b.domain_node_id "
      "JOIN domain_nodes dn_target ON dn_target.path <@ dn_root.path "
      "WHERE dn_target.id = ANY($1) AND dn_root.history_time IS NULL AND ";

  static std::string Sql(std::string_view text, std::string_view table, std::string_view list_column) {
    return fmt::format(fmt::runtime(text), fmt::arg("t", table), fmt::arg("l", list_column));
  }
};

}  // namespace zc::store
