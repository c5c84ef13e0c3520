# Turns the SVG files given in FILES (relative to DIR) into OUT: a C++ source
# that defines the table of built-in icons of src/icons/icons.h, each file as
# a byte array under its type name (the file name without ".svg"). Run at
# build time with cmake -P, so the binary never reads the source tree.
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from src/icons/assets/ by src/icons/embed.cmake; do not edit.\n")
string(APPEND body "#include \"icons/icons.h\"\n\nnamespace fh::icons {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  if(NOT name MATCHES "^[a-z0-9-]+\\.svg$")
    message(FATAL_ERROR "icon file ${name} is not named <type>.svg")
  endif()
  string(REGEX REPLACE "\\.svg$" "" type "${name}")
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One array per file; a zero size still needs one element.
  string(APPEND body "constexpr char kData${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${type}\", std::string_view(kData${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nconst std::vector<Icon>& Icons() {\n")
string(APPEND body "  static const std::vector<Icon> all = {\n${table}  };\n  return all;\n}\n\n")
string(APPEND body "}  // namespace fh::icons\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
