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

# The layers of supervisor/ and what may include what: supervisor/README.md's
# table is the rule, which lint.layers checks every quoted include of
# supervisor/, spank/ and the core's users against (as the compiler finds
# each, beside the file and then in the supervisor library's include
# directories), and lint.layers.fixture proves the check on the small tree
# of fixtures/layers/ under the same README. On the build machine only: the
# check reads the source tree.
if(NOT CMAKE_CROSSCOMPILING AND NOT AFFINITY_SANITIZER)
  add_test(NAME lint.layers
           COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
                   "-DINCLUDE_DIRS=$<JOIN:$<TARGET_PROPERTY:affinity_supervision,INTERFACE_INCLUDE_DIRECTORIES>,|>"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_layers.cmake)
  add_test(NAME lint.layers.fixture
           COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_CURRENT_SOURCE_DIR}/check_layers.cmake
                   -DFIXTURE=${CMAKE_CURRENT_SOURCE_DIR}/fixtures/layers
                   -DREADME=${PROJECT_SOURCE_DIR}/supervisor/README.md
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/layers_fixture
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_layers_test.cmake)
endif()
