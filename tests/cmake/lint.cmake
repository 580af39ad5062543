# The suite's own headers held to .clang-tidy (lint_headers.cmake), in the
# plain build for this machine, as the other lint tests are.
if(NOT CMAKE_CROSSCOMPILING AND NOT AFFINITY_SANITIZER)
  find_program(CLANG_TIDY clang-tidy)
  if(CLANG_TIDY AND CMAKE_EXPORT_COMPILE_COMMANDS)
    add_test(NAME lint.clang_tidy.tests
             COMMAND ${CMAKE_COMMAND} -DCLANG_TIDY=${CLANG_TIDY} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/lint_headers.cmake)
  endif()
endif()
