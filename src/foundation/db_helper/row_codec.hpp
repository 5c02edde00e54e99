#pragma once
// Moves records in and out of SQLite by their table descriptions: SELECT and INSERT texts made
// of the fixed column names, values bound as parameters, rows read back into detached records.
#include <stdexcept>
#include <string>

#include "foundation/db_helper/db_store.hpp"
#include "foundation/json_text.hpp"
#include "model/db_schema.hpp"

namespace agent::foundation::db_store {

// A stored value that does not fit its record field (an enumeration name that is no member).
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename Row>
std::string column_list(const model::Table<Row>& table) {
  std::string out;
  for (const auto& column : table.columns) {
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

// "SELECT <every column> FROM <table>"; callers append fixed WHERE / ORDER BY text.
template <typename Row>
std::string select_sql(const model::Table<Row>& table) {
  return "SELECT " + column_list(table) + " FROM " + std::string(table.name);
}

// The INSERT text; without the key column when the table assigns it.
template <typename Row>
std::string insert_sql(const model::Table<Row>& table) {
  std::string names, marks;
  for (size_t i = table.key_assigned_by_db ? 1 : 0; i < table.columns.size(); ++i) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += table.columns[i].name;
    marks += "?";
  }
  return "INSERT INTO " + std::string(table.name) + " (" + names + ") VALUES (" + marks + ")";
}

// Binds one field's stored form to parameter index.
template <typename Row>
void bind_field(Statement& statement, int index, const model::Column<Row>& column, const Row& row) {
  std::visit(
      [&](auto member) {
        const auto& value = row.*member;
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, long long>) {
          statement.bind_int(index, value);
        } else if constexpr (std::is_same_v<V, model::JsonText>) {
          if (!value) {
            statement.bind_null(index);
          } else if (column.encoding != model::Encoding::json_text && value->is_string()) {
            statement.bind_text(index, value->template get_ref<const std::string&>());
          } else {
            statement.bind_text(index, to_json_text(*value));
          }
        } else {
          using Inner = typename V::value_type;
          if (!value) {
            statement.bind_null(index);
          } else if constexpr (std::is_enum_v<Inner>) {
            statement.bind_text(index, constants::name(*value));
          } else if constexpr (std::is_same_v<Inner, std::string>) {
            if (column.encoding == model::Encoding::blob)
              statement.bind_blob(index, *value);
            else
              statement.bind_text(index, *value);
          } else {
            statement.bind_int(index, static_cast<long long>(*value));
          }
        }
      },
      column.field);
}

// Binds every column after the key (when the table assigns it) in declared order.
template <typename Row>
void bind_insert(Statement& statement, const model::Table<Row>& table, const Row& row) {
  int index = 1;
  for (size_t i = table.key_assigned_by_db ? 1 : 0; i < table.columns.size(); ++i)
    bind_field(statement, index++, table.columns[i], row);
}

// Reads a JSON-text column; text that is not JSON (written by something else) is kept as a
// json string so that it survives being written back.
// Nesting is bounded as for server answers: a stored column is server text too.
inline model::JsonText read_json_text(const std::string& text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return json(text);
  }
}

// Reads the current row of a statement made from select_sql(table).
template <typename Row>
Row read_row(const Statement& statement, const model::Table<Row>& table, Row row = Row{}) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const auto& column = table.columns[i];
    int at = static_cast<int>(i);
    std::visit(
        [&](auto member) {
          auto& value = row.*member;
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, long long>) {
            value = statement.column_int(at);
          } else if (statement.is_null(at)) {
            value = std::nullopt;
          } else if constexpr (std::is_same_v<V, model::JsonText>) {
            std::string text = statement.column_text(at);
            value = column.encoding == model::Encoding::json_text ? read_json_text(text)
                                                                  : model::JsonText(json(text));
          } else {
            using Inner = typename V::value_type;
            if constexpr (std::is_enum_v<Inner>) {
              std::string text = statement.column_text(at);
              auto member_value = constants::from_name<Inner>(text);
              if (!member_value)
                throw RowError("stored value '" + text + "' of column " + std::string(column.name) +
                               " is no " + std::string(constants::EnumTable<Inner>::type) +
                               " member");
              value = *member_value;
            } else if constexpr (std::is_same_v<Inner, std::string>) {
              value = column.encoding == model::Encoding::blob ? statement.column_blob(at)
                                                               : statement.column_text(at);
            } else if constexpr (std::is_same_v<Inner, bool>) {
              value = statement.column_int(at) != 0;
            } else {
              value = statement.column_int(at);
            }
          }
        },
        column.field);
  }
  return row;
}

}  // namespace agent::foundation::db_store
