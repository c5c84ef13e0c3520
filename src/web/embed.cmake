# Turns the files given in FILES (relative to DIR) into OUT: a C++ source
# that defines the table of built-in assets of src/web/assets.h, each file
# as a byte array. Run at build time with cmake -P, so the binary never reads
# the source tree.
cmake_minimum_required(VERSION 3.25)

set(body "// Generated from src/web/assets/ by src/web/embed.cmake; do not edit.\n")
string(APPEND body "#include \"web/assets.h\"\n\nnamespace fh::web {\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One array per file; a zero size still needs one element.
  string(APPEND body "constexpr char kData${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kData${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nconst std::vector<Asset>& Assets() {\n")
string(APPEND body "  static const std::vector<Asset> all = {\n${table}  };\n  return all;\n}\n\n")
string(APPEND body "}  // namespace fh::web\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
