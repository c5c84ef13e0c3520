# Helpers that declare the project's modules and their tests.
#
# fh_module(NAME <name> SOURCES <files...> [DEPS <targets...>])
#   One static library per module. Include paths start at src/, so a header is
#   included as "module/unit.h". Our own code builds with -Werror; system headers
#   are included as such and never warn.
#
# fh_test(NAME <name> SOURCES <files...> [DEPS <targets...>])
#   One GoogleTest executable per module, registered with CTest; its tests carry
#   the label <name>, so a run can pick the executables it built (ctest -L). A
#   value-parameterised test is named by its suite's name generator alone, not
#   by the printed bytes of its value.

set(FH_WARNINGS -Wall -Wextra -Wpedantic -Werror)

function(fh_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(fh_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(fh_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(fh_${M_NAME} PRIVATE ${FH_WARNINGS})
  target_link_libraries(fh_${M_NAME} PUBLIC ${M_DEPS})
endfunction()

function(fh_test)
  if(NOT FH_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME}_test ${T_SOURCES})
  target_compile_options(${T_NAME}_test PRIVATE ${FH_WARNINGS})
  target_link_libraries(${T_NAME}_test PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}_test DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                       PROPERTIES ENVIRONMENT "FH_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  LABELS ${T_NAME})
endfunction()

# fh_embed(<out-var> DIR <folder> FILES <names...> HEADER <h> NAMESPACE <ns>
#          TYPE <struct> FUNC <function> [SUFFIX <suffix>] COMMENT <text>)
#   Builds the files into the program: a generated source (its path in
#   <out-var>, for the module's SOURCES) that defines FUNC, the table of
#   TYPE {key, bytes} declared in HEADER; remade when a file changes. See
#   cmake/embed.cmake for the keys.
function(fh_embed out)
  cmake_parse_arguments(E "" "DIR;HEADER;NAMESPACE;TYPE;FUNC;SUFFIX;COMMENT" "FILES" ${ARGN})
  set(paths "")
  foreach(f IN LISTS E_FILES)
    list(APPEND paths ${E_DIR}/${f})
  endforeach()
  string(REPLACE "::" "_" stem "${E_NAMESPACE}")
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${stem}_${E_FUNC}_data.cpp)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${E_DIR} "-DFILES=${E_FILES}" -DOUT=${cpp}
            -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} -DTYPE=${E_TYPE} -DFUNC=${E_FUNC}
            -DSUFFIX=${E_SUFFIX} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${paths} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${out} ${cpp} PARENT_SCOPE)
endfunction()
