# affinity_preload_command(<out> [OBJECTS <target or file>...])
#
# Sets <out> to the command prefix that runs a program with OBJECTS preloaded
# in that order (targets by their built file, anything else as written, such
# as libc.so.6), as users preload the library:
#   env LD_PRELOAD=a:b PROGRAM ...
# (env rather than ${CMAKE_COMMAND} -E env: the differential test starts a
# worker through this prefix for each of its allowed sets, and a start of
# cmake costs milliseconds natively and seconds under an emulator).
# A sanitizer's runtime goes first, as it must be the first object in the
# process. Under an emulator the preload goes to the emulated program
# (qemu's -E), never to the emulator itself:
#   qemu-aarch64 -L SYSROOT -E LD_PRELOAD=a:b PROGRAM ...
# With no OBJECTS the prefix runs the program as it is (through the emulator,
# if there is one). Other variables belong in the test's ENVIRONMENT property
# instead: qemu-user passes its own environment on to the program, while its
# -E would split a value such as RECORDER_ALLOWED=2,3 at the comma.
function(affinity_preload_command out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OBJECTS")
  set(files "")
  foreach(object IN LISTS arg_OBJECTS)
    if(TARGET ${object})
      list(APPEND files "$<TARGET_FILE:${object}>")
    else()
      list(APPEND files "${object}")
    endif()
  endforeach()
  if(files AND AFFINITY_SANITIZER_RUNTIME)
    list(PREPEND files "${AFFINITY_SANITIZER_RUNTIME}")
  endif()
  list(JOIN files ":" preload)
  set(command "")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(command ${CMAKE_CROSSCOMPILING_EMULATOR})
    if(preload)
      list(APPEND command -E "LD_PRELOAD=${preload}")
    endif()
  elseif(preload)
    set(command env "LD_PRELOAD=${preload}")
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()
