// The console's page template, built into the program from
// src/admin/assets/ (see cmake/embed.cmake): nothing is read from disk to serve it.
#pragma once

#include <string_view>
#include <vector>

namespace fh::admin {

namespace embedded {

struct Asset {
  std::string_view name;  // the file's name below src/admin/assets/
  std::string_view data;  // its bytes as built in
};

// Every built-in file of the console, in the order the build listed them.
const std::vector<Asset>& Assets();

}  // namespace embedded

// The mustache template "admin.html" of the page.
std::string_view AdminTemplate();

}  // namespace fh::admin
