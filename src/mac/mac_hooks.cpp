/*
 * Gives one process-wide MacHooks, made on first use and shared by all callers.
 */
#include "mac/mac_hooks.hpp"

namespace agent::mac {

MacHooks& mac_hooks() {
  static MacHooks hooks;
  return hooks;
}

}  // namespace agent::mac
