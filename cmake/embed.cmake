# Turns files into a C++ source that builds them into the program, so that
# it never reads the source tree at run time. Run at build time with
# cmake -P by fh_embed (modules.cmake), which passes:
#
#   DIR        the folder the files lie in
#   FILES      their names, relative to DIR
#   OUT        the source to write (rewritten only when it changes)
#   HEADER     the header declaring the table, as included ("web/assets.h")
#   NAMESPACE  the table's namespace ("fh::web")
#   TYPE       its element type, a struct of two string_views: the key and
#              the bytes ("Asset")
#   FUNC       the function that returns the table ("Assets")
#   SUFFIX     optional: every name must be [a-z0-9-]+ and this suffix, and
#              the key is the name without it; without SUFFIX the key is the
#              name itself
cmake_minimum_required(VERSION 3.25)

file(RELATIVE_PATH from "${CMAKE_CURRENT_LIST_DIR}/.." "${DIR}")
set(body "// Generated from ${from}/ by cmake/embed.cmake; do not edit.\n")
string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  set(key "${name}")
  if(DEFINED SUFFIX AND NOT SUFFIX STREQUAL "")
    string(REPLACE "." "\\." suffix_re "${SUFFIX}")
    if(NOT name MATCHES "^[a-z0-9-]+${suffix_re}$")
      message(FATAL_ERROR "${name} is not named <[a-z0-9-]+>${SUFFIX}")
    endif()
    string(REGEX REPLACE "${suffix_re}$" "" key "${name}")
  endif()
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One array per file; a zero size still needs one element.
  string(APPEND body "constexpr char kData${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${key}\", std::string_view(kData${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nconst std::vector<${TYPE}>& ${FUNC}() {\n")
string(APPEND body "  static const std::vector<${TYPE}> all = {\n${table}  };\n  return all;\n}\n\n")
string(APPEND body "}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
