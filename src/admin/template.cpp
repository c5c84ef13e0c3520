/*
 * Finds the console's page among the built-in files, or gives an empty view.
 */
#include "admin/template.h"

namespace fh::admin {

std::string_view AdminTemplate() {
  for (const embedded::Asset& a : embedded::Assets()) {
    if (a.name == "admin.html") return a.data;
  }
  return {};
}

}  // namespace fh::admin
