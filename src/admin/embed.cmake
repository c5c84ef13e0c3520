# Embeds the console's files (FILES, relative to DIR) into OUT with the web
# module's script, then moves the table it writes from fh::web into
# fh::admin::embedded (declared in admin/template.h), so that both tables
# live in one program. Run at build time with cmake -P; WEB_EMBED names the
# web module's script.
cmake_minimum_required(VERSION 3.25)

set(FINAL "${OUT}")
set(OUT "${FINAL}.web")
include("${WEB_EMBED}")
file(READ "${OUT}" body)
string(REPLACE "#include \"web/assets.h\"" "#include \"admin/template.h\"" body "${body}")
string(REPLACE "namespace fh::web" "namespace fh::admin::embedded" body "${body}")
string(REPLACE "src/web/assets/ by src/web/embed.cmake" "src/admin/assets/ by src/admin/embed.cmake"
       body "${body}")
file(WRITE "${FINAL}.tmp" "${body}")
file(COPY_FILE "${FINAL}.tmp" "${FINAL}" ONLY_IF_DIFFERENT)
file(REMOVE "${FINAL}.tmp")
