# The real programs, one row each (see the table's header): real_programs,
# a list of rows, each a string of the table's columns.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/programs/programs.txt)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/programs/programs.txt real_programs REGEX "^[^# ]")
# real_program(ROW): sets name, program, packages, under, script, kind and
# vm in the caller's scope from a row of real_programs; kind is empty for
# "-".
macro(real_program row)
  separate_arguments(columns UNIX_COMMAND "${row}")
  list(LENGTH columns column_count)
  if(NOT column_count EQUAL 7)
    message(FATAL_ERROR "programs/programs.txt: '${row}' has ${column_count} columns, not 7")
  endif()
  list(GET columns 0 name)
  list(GET columns 1 program)
  list(GET columns 2 packages)
  list(GET columns 3 under)
  list(GET columns 4 script)
  list(GET columns 5 kind)
  list(GET columns 6 vm)
  if(kind STREQUAL "-")
    set(kind "")
  endif()
endmacro()

# Real programs from Debian's packages, with hard-coded pins, without an
# object and with it, under taskset and in a cpuset cgroup (root): the rows
# of programs/programs.txt that an object runs. Skipped where the program is
# not installed, or is built for another architecture (the cross build's;
# the VM runs the arm64 ones).
if(NOT AFFINITY_SANITIZER)
  foreach(row IN LISTS real_programs)
    real_program("${row}")
    if(under STREQUAL "supervisor" OR under STREQUAL "affinity_view_fs")
      continue()
    elseif(program MATCHES "^@")
      message(FATAL_ERROR "programs/programs.txt: ${name}'s ${program}: only the supervisor's rows name built programs")
    endif()
    foreach(mode IN ITEMS taskset cpuset)
      script_test(programs.${name}.${mode} programs/${script}
                  ARGS --${mode} ${program} object $<TARGET_FILE:${under}> $<TARGET_FILE:probe> ${packages} ${kind})
    endforeach()
    # nginx_test.sh, stopped while nginx serves or with nginx's master
    # killed, leaves no process, cgroup or scratch file behind.
    if(name STREQUAL "nginx")
      foreach(mode IN ITEMS taskset cpuset)
        script_test(programs.cleanup.${mode} programs/cleanup_test.sh
                    ARGS --${mode} ${program} object $<TARGET_FILE:${under}> $<TARGET_FILE:probe> ${packages})
      endforeach()
    endif()
  endforeach()
endif()

# The programs the preloaded objects cannot reach, and nginx and HAProxy,
# under the supervisor.
add_subdirectory(programs)
