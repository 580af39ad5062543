# The supervisor (affinity-supervisor), run on supervised_program as users
# run it, by a driver that adopts it and checks that it exits: the rule
# table under an affinity of two CPUs (taskset, and a cpuset cgroup as
# root), many threads at once, random sets and requests, process trees,
# faults, a cpuset that changes under it, and the calls it leaves alone.
# Under qemu-user each skips (a filter would apply to the emulator's own
# system calls); the booted arm64 system runs them.
test_program(supervised_program)
test_program(supervisor_test)
# The supervisor's kernel interfaces (its filter, PROCMAP_QUERY, the mask
# bound), from its own headers.
target_include_directories(supervised_program PRIVATE "${PROJECT_SOURCE_DIR}/supervisor")
# The supervision itself, for the case that asks it to supervise the
# program where it cannot.
target_link_libraries(supervised_program PRIVATE affinity_supervision)
target_include_directories(supervisor_test PRIVATE "${PROJECT_SOURCE_DIR}/supervisor")
# Each size as threads x pins and sets x requests; the small one is what a
# run with AFFINITY_TEST_SIZE=small takes.
set(storm_small 64 100)
set(random_small 10 100)
if(AFFINITY_SANITIZER)
  set(storm_size 64 200)
  set(random_size 20 200)
elseif(CMAKE_CROSSCOMPILING)
  # The booted arm64 system, emulated.
  set(storm_size 64 300)
  set(random_size 20 300)
else()
  set(storm_size 64 2000)
  set(random_size 40 400)
endif()
set(supervised $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:supervised_program>)
# supervisor_case(NAME CASE [ARGUMENTS ...] [LAUNCHER ...] [ROOT_ONLY | USER_ONLY]):
# supervisor_test CASE SUPERVISOR PROGRAM ARGUMENTS as NAME and, unless it
# needs root, again as NAME.unprivileged, as a user who is not root
# (unprivileged.sh), as most users run the supervisor; USER_ONLY for a
# case that only a user who is not root shows.
function(supervisor_case name case)
  cmake_parse_arguments(PARSE_ARGV 2 c "ROOT_ONLY;USER_ONLY" "" "LAUNCHER")
  set(arguments ${case} ${supervised} ${c_UNPARSED_ARGUMENTS})
  set_property(GLOBAL APPEND PROPERTY supervisor_cases ${case})
  if(NOT c_USER_ONLY)
    affinity_test(NAME ${name} PROGRAM supervisor_test NO_PRELOAD ARGS ${arguments} LAUNCHER ${c_LAUNCHER})
  endif()
  if(NOT c_ROOT_ONLY)
    affinity_test(NAME ${name}.unprivileged PROGRAM supervisor_test NO_PRELOAD ARGS ${arguments}
                  LAUNCHER ${unprivileged} ${c_LAUNCHER})
  endif()
endfunction()
supervisor_case(supervisor.table table LAUNCHER sh "${restricted}")
# One thread pinned by its id while others exit and start (static, for the
# agent's containers too).
add_executable(tid_race engines/tid_race.cpp)
target_link_libraries(tid_race PRIVATE Threads::Threads)
if(NOT AFFINITY_SANITIZER)
  target_link_options(tid_race PRIVATE -static)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  script_test(supervisor.tid_race tid_race_test.sh
              ARGS $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:tid_race> ${probe_command})
endif()
# A pin of another thread whose id is handed to a root process while the
# pin is served (static, for the agent's containers too): never made with
# rights the caller lacks.
add_executable(reuse_race engines/reuse_race.cpp)
target_link_libraries(reuse_race PRIVATE Threads::Threads)
if(NOT AFFINITY_SANITIZER)
  target_link_options(reuse_race PRIVATE -static)
else()
  # Its copies of itself come from clone3, not the C library's fork, and
  # start threads whose state a sanitizer's runtime cannot follow there:
  # the program stays uninstrumented; the supervisor it runs under is not.
  target_compile_options(reuse_race PRIVATE -fno-sanitize=all)
  target_link_options(reuse_race PRIVATE -fno-sanitize=all)
endif()
# Its host side under the agent: the ended thread's id asked for on the host.
add_executable(reuse_adversary engines/reuse_adversary.cpp)
if(NOT CMAKE_CROSSCOMPILING)
  if(AFFINITY_SANITIZER STREQUAL "thread")
    # The supervisor makes such a pin from a task that shares its memory
    # (CLONE_VM), which ThreadSanitizer's runtime does not support: under
    # Debian 13's no pin made that way succeeds, and each goes on as the
    # program made it.
    add_test(NAME supervisor.reuse_race
             COMMAND sh -c "echo 'skipped: a pin made as the caller is a CLONE_VM task, which ThreadSanitizer does not support'; exit 77")
    set_tests_properties(supervisor.reuse_race PROPERTIES SKIP_RETURN_CODE 77)
  else()
    script_test(supervisor.reuse_race reuse_race_test.sh
                ARGS $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:reuse_race> 10000)
    # Its clone3 loops take every CPU they can: alone, beside nothing that
    # runs to a deadline.
    set_tests_properties(supervisor.reuse_race PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
supervisor_case(supervisor.table.cpuset table LAUNCHER sh "${restricted}" --cpuset ROOT_ONLY)
# A batch system's task: bound to two CPUs by its affinity inside its step's
# cpuset of every CPU (Slurm's cgroup/v2 sets no cpuset per task), run as a
# user who is not root, as a job runs: pins stay inside the task's own two.
supervisor_case(supervisor.table.task table LAUNCHER sh "${restricted}" --task ${unprivileged} ROOT_ONLY)
# Where process_vm_readv is refused (Docker's default profile), masks are
# read through /proc/PID/mem, their pages checked with PROCMAP_QUERY, or in
# the maps file on a kernel before 6.11.
supervisor_case(supervisor.table.proc_mem table vm-readv LAUNCHER sh "${restricted}")
supervisor_case(supervisor.table.proc_maps table vm-readv-query LAUNCHER sh "${restricted}")
supervisor_case(supervisor.follow.cpuset follow LAUNCHER sh "${restricted}" --cpuset ROOT_ONLY)
supervisor_case(supervisor.storm storm ${storm_size} ${storm_small})
supervisor_case(supervisor.random random 20261224 ${random_size} ${random_small})
foreach(case IN ITEMS tree nested pipe ignored-sigchld program-killed supervisor-killed foreign refused
                     subreaper name detached signals)
  string(REPLACE "-" "_" label "${case}")
  supervisor_case(supervisor.${label} ${case})
endforeach()
# The kernel's own answer where the supervisor cannot be sure or must not
# act (one run supervised, one not): another thread's credentials, a thread
# that ends while its mask is read, a pin from another pid namespace, an
# undumpable program of a user other than root, a SCHED_DEADLINE thread's
# EBUSY; and the supervisor's own faults: a caller gone before its call was
# received, descriptors kept per pin, a /proc of another pid namespace, a
# program whose memory it may not read. Those that need root, userfaultfd
# or a new pid namespace skip where there is none.
foreach(case IN ITEMS credentials stand-in other-namespace undumpable deadline gone-before-received descriptors
                      foreign-proc unreadable-launcher)
  string(REPLACE "-" "_" label "${case}")
  supervisor_case(supervisor.${label} ${case} ROOT_ONLY)
endforeach()
supervisor_case(supervisor.moved.cpuset moved "${PROJECT_SOURCE_DIR}/scripts/in-cpuset.sh" ROOT_ONLY)
# The supervisor's process cannot be made: the kernel's reason.
supervisor_case(supervisor.unstartable unstartable USER_ONLY)
# A pid namespace of its own (root).
supervisor_case(supervisor.reaper reaper ROOT_ONLY)
supervisor_case(supervisor.init_signals init-signals ROOT_ONLY)
supervisor_case(supervisor.init_signal_table init-signal-table ROOT_ONLY)
# Two supervisors, one inside the other, in a cpuset that grows (root).
supervisor_case(supervisor.nested.grow nested-grow ${PROJECT_SOURCE_DIR}/scripts/in-cpuset.sh ROOT_ONLY)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  supervisor_case(supervisor.compat compat LAUNCHER sh "${restricted}")
endif()
# Every case of supervisor_test's table registered above, and none that
# is not one.
get_property(supervisor_cases GLOBAL PROPERTY supervisor_cases)
list(REMOVE_DUPLICATES supervisor_cases)
add_test(NAME supervisor.cases COMMAND supervisor_test --registered ${supervisor_cases})

# The supervisor's core and kernel interfaces, without a listener or a
# filter: the core handed its notifications by a fake source, pinning the
# test's own threads (as root and as a user), and the cpuset discovery over
# mountinfo and /proc/TID/cpuset texts.
test_program(supervisor_core_test affinity_supervision)
affinity_test(NAME supervisor.core PROGRAM supervisor_core_test NO_PRELOAD)
affinity_test(NAME supervisor.core.unprivileged PROGRAM supervisor_core_test NO_PRELOAD LAUNCHER ${unprivileged})
test_program(supervisor_cpusets_test affinity_supervision)
affinity_test(NAME supervisor.cpusets PROGRAM supervisor_cpusets_test NO_PRELOAD)
# cpu_list: supervisor/kernel/cpu_list.h, the one CPU-list reader and
# writer, on a table of lists (text only: no object is preloaded).
test_program(cpu_list_test)
affinity_test(NAME cpu_list PROGRAM cpu_list_test NO_PRELOAD)

# --profile: the bases it writes a profile from, in Docker's format and as
# the OCI object, and those it refuses, with why.
script_test(supervisor.profile profile_test.sh ARGS $<TARGET_FILE:affinity_supervisor> ${CMAKE_CROSSCOMPILING_EMULATOR}
            LABELS host-tools)
