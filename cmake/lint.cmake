# affinity_lint(<name> SOURCES <file>... [INCLUDES <dir>...] [NO_CPPCHECK])
#
# The static analysis of a part's sources: lint.clang_tidy.<name> (the
# checks of .clang-tidy at the top of the tree, with this build's compile
# commands) and lint.cppcheck.<name>, which finds the sources' headers in
# INCLUDES as the compiler does. Sources are relative to the calling
# directory. Only in the plain build for this machine: a cross, sanitized or
# fuzzing build's compile commands are not the ones the checks are written
# for. A test whose tool is not installed is left out.
function(affinity_lint name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_CPPCHECK" "" "SOURCES;INCLUDES")
  if(NOT BUILD_TESTING OR CMAKE_CROSSCOMPILING OR AFFINITY_SANITIZER OR AFFINITY_FUZZ)
    return()
  endif()
  find_program(CLANG_TIDY clang-tidy)
  find_program(CPPCHECK cppcheck)
  set(sources ${arg_SOURCES})
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  if(CLANG_TIDY AND CMAKE_EXPORT_COMPILE_COMMANDS)
    add_test(NAME lint.clang_tidy.${name} COMMAND ${CLANG_TIDY} -p ${CMAKE_BINARY_DIR} --quiet ${sources})
  endif()
  if(CPPCHECK AND NOT arg_NO_CPPCHECK)
    set(includes ${arg_INCLUDES})
    list(TRANSFORM includes PREPEND "-I")
    add_test(NAME lint.cppcheck.${name}
             COMMAND ${CPPCHECK} --enable=warning,style,performance,portability --std=c++20 --language=c++
                     --error-exitcode=1 --inline-suppr --quiet --suppress=normalCheckLevelMaxBranches
                     ${includes} ${sources})
  endif()
endfunction()
