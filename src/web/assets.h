// The files of the browser interface, built into the program from
// src/web/assets/ (see cmake/embed.cmake): nothing is read from disk to serve them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace fh::web {

struct Asset {
  std::string_view name;  // the file's name below src/web/assets/
  std::string_view data;  // its bytes as built in
};

// Every built-in file, in the order the build listed them.
const std::vector<Asset>& Assets();

// The bytes of the built-in file `name`, or nothing.
std::optional<std::string_view> FindAsset(std::string_view name);

}  // namespace fh::web
