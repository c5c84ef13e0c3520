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
