#pragma once
// Shared pieces of the store operations: the error pattern and the conversions of server values.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/ascii.hpp"
#include "foundation/db_helper/db_service.hpp"
#include "foundation/db_helper/db_store.hpp"
#include "foundation/json_text.hpp"
#include "foundation/loggers.hpp"

namespace agent::foundation::db_service::detail {

inline void log_db_error(std::string_view operation, const std::exception& e) {
  loggers::error().error("Database error in {} as {}", operation, e.what());
}

// Runs body; a database error logs one line naming the operation, any other error goes to
// on_error; both give failure. Session blocks inside body roll back on their own.
template <typename R, typename Body, typename OnError>
R guarded(std::string_view operation, R failure, Body&& body, OnError&& on_error) {
  try {
    return std::forward<Body>(body)();
  } catch (const db_store::DbError& e) {
    log_db_error(operation, e);
  } catch (const std::exception& e) {
    on_error(e);
  }
  return failure;
}

// The same for an optional result, R named by the caller: the failure is made in place
// rather than moved from an empty one.
template <typename R, typename Body, typename OnError>
R guarded(std::string_view operation, std::nullopt_t, Body&& body, OnError&& on_error) {
  try {
    return std::forward<Body>(body)();
  } catch (const db_store::DbError& e) {
    log_db_error(operation, e);
  } catch (const std::exception& e) {
    on_error(e);
  }
  return std::nullopt;
}

template <typename Body, typename OnError>
void guarded_void(std::string_view operation, Body&& body, OnError&& on_error) {
  try {
    std::forward<Body>(body)();
  } catch (const db_store::DbError& e) {
    log_db_error(operation, e);
  } catch (const std::exception& e) {
    on_error(e);
  }
}

// Runs body, which stores one command, and tells what came of it: a duplicate key is
// already_stored, any other database error failed (one line naming the operation), any other
// error not_stored (to on_error).
template <typename Body, typename OnError>
StoreOutcome stored_guarded(std::string_view operation, Body&& body, OnError&& on_error) {
  try {
    return std::forward<Body>(body)();
  } catch (const db_store::DbError& e) {
    log_db_error(operation, e);
    return e.duplicate_key() ? StoreOutcome::already_stored : StoreOutcome::failed;
  } catch (const std::exception& e) {
    on_error(e);
  }
  return StoreOutcome::not_stored;
}

// A command id by the one whole-number rule (a JSON integer in range);
// std::invalid_argument otherwise.
long long command_id_of(const json& value);

// A value as text: a string as it stands, anything else as its JSON text.
std::string text_of(const json& value);

using foundation::ascii::lower;

}  // namespace agent::foundation::db_service::detail
