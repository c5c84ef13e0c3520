/*
 * Scans the built-in files in order for an exact, case-sensitive name match.
 */
#include "web/assets.h"

namespace fh::web {

std::optional<std::string_view> FindAsset(std::string_view name) {
  for (const Asset& a : Assets()) {
    if (a.name == name) return a.data;
  }
  return std::nullopt;
}

}  // namespace fh::web
