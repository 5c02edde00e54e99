/*
 * Finds a work type's row by name, upper-casing the name first so a name in any letter case
 * matches, and gives nullptr when no row has it.
 */
#include "foundation/work_types.hpp"

#include "foundation/ascii.hpp"

namespace agent::foundation::work_types {

const WorkType* find(std::string_view name) {
  const std::string upper = ascii::upper(name);
  for (const WorkType& row : kWorkTypes)
    if (row.name == upper) return &row;
  return nullptr;
}

}  // namespace agent::foundation::work_types
