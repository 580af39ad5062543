# The library's own tests: libaffinity.so and libaffinity-threads.so preloaded
# into test programs as users preload them (affinity_test). The behaviour
# tests run for libaffinity.so and again, as threads.<name> with --threads,
# for libaffinity-threads.so, whose pthread entry points the programs then
# check too; the controls run the same programs without the library.

# The fixtures: the recording next definition, and the libraries some tests
# load.
add_library(recorder SHARED fixtures/recorder.cpp fixtures/recorder_allowed.cpp)
add_library(early_pin SHARED fixtures/early_pin.cpp)
target_link_libraries(early_pin PRIVATE recorder Threads::Threads)
add_library(malloc_counter SHARED fixtures/malloc_counter.cpp)
add_library(pinning_plugin MODULE fixtures/pinning_plugin.cpp)
target_link_libraries(pinning_plugin PRIVATE Threads::Threads)
foreach(fixture IN ITEMS recorder early_pin malloc_counter pinning_plugin)
  set_target_properties(${fixture} PROPERTIES CXX_VISIBILITY_PRESET hidden)
endforeach()

# A thread started by an earlier library's constructor pins in a loop while
# the library's constructor runs, its first lookup and its capture each
# held until one of the thread's calls arrives (racer, lookup_hold); a pin
# made before the constructor with a mask that cannot be read
# (early_unreadable_pin, linked into kernel_test).
add_library(racer SHARED fixtures/racer.cpp)
target_link_libraries(racer PRIVATE recorder Threads::Threads)
add_library(lookup_hold SHARED fixtures/lookup_hold.cpp)
target_link_libraries(lookup_hold PRIVATE recorder racer)
add_library(early_unreadable_pin SHARED fixtures/early_unreadable_pin.cpp)
target_link_libraries(early_unreadable_pin PRIVATE Threads::Threads)
set_target_properties(racer lookup_hold early_unreadable_pin PROPERTIES CXX_VISIBILITY_PRESET hidden)

test_program(policy_test recorder)
test_program(passthrough_test recorder)
test_program(concurrency_test recorder)
test_program(early_call_test recorder early_pin)
# The recorder is preloaded into allocation_test where it is wanted, so that
# with the C library ahead of the library there is no next definition.
test_program(allocation_test malloc_counter)
test_program(differential_test recorder)
test_program(dlopen_constructor_test recorder)
test_program(no_next_definition_test)
test_program(kernel_test early_unreadable_pin)
test_program(page_boundary_test recorder)
# lookup_hold first: it must come before the recorder in the lookup order.
test_program(race_test lookup_hold recorder racer)
test_program(symbol_versions_test)

# Randomized sets and requests against the model, one worker process per
# set, and many threads at once: the full size for this build, then the
# small one, which a run picks with AFFINITY_TEST_SIZE=small.
set(differential_small 40 300)
set(concurrency_small 4 2000)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(differential_size 150 300)
  set(concurrency_size 4 2000)
elseif(AFFINITY_SANITIZER)
  set(differential_size 300 500)
  set(concurrency_size 16 5000)
else()
  set(differential_size 2000 1000)
  set(concurrency_size 16 20000)
endif()

# differential_arguments(VARIABLE OBJECT): differential_test's arguments,
# seed and sizes, then the worker it starts for each set: itself, with
# OBJECT preloaded.
function(differential_arguments variable object)
  affinity_preload_command(worker OBJECTS ${object})
  set(${variable} 20261222 ${differential_size} ${differential_small} -- ${worker} $<TARGET_FILE:differential_test>
      PARENT_SCOPE)
endfunction()

# The allowed sets of policy_test's table, each once, in the table's order:
# the table is the one list of them. policy_labels names each test;
# policy_allowed_<label> is its RECORDER_ALLOWED.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/policy_test.cpp)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/policy_test.cpp policy_rows REGEX "^ *{\"[^\"]*\", \"[^\"]*\", \"")
set(policy_labels "")
foreach(row IN LISTS policy_rows)
  string(REGEX MATCH "^ *{\"([^\"]*)\"" allowed "${row}")
  set(allowed "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[^0-9a-z]+" "_" label "${allowed}")
  if(label STREQUAL "")
    set(label "empty")
  endif()
  if(NOT label IN_LIST policy_labels)
    list(APPEND policy_labels ${label})
    set(policy_allowed_${label} "${allowed}")
  elseif(NOT policy_allowed_${label} STREQUAL allowed)
    message(FATAL_ERROR "policy_test.cpp's allowed sets {${policy_allowed_${label}}} and {${allowed}} would "
                        "share the test name policy.${label}")
  endif()
endforeach()
list(LENGTH policy_labels policy_sets)
if(policy_sets LESS 2)
  message(FATAL_ERROR "found ${policy_sets} allowed sets in policy_test.cpp's table: has its layout changed?")
endif()

foreach(object IN ITEMS affinity affinity_threads)
  if(object STREQUAL "affinity")
    set(name "")
    set(flag "")
  else()
    set(name "threads.")
    set(flag --threads)
  endif()

  # The rewrite rule, one process per allowed set of policy_test's table (the
  # capture is made once, at load); "fail" makes the capture fail.
  foreach(label IN LISTS policy_labels)
    affinity_test(NAME ${name}policy.${label} PROGRAM policy_test OBJECT ${object} ARGS ${flag}
                  ENVIRONMENT "RECORDER_ALLOWED=${policy_allowed_${label}}")
  endforeach()

  affinity_test(NAME ${name}passthrough PROGRAM passthrough_test OBJECT ${object} ARGS ${flag}
                ENVIRONMENT "RECORDER_ALLOWED=2,3")
  affinity_test(NAME ${name}passthrough.capture_failed PROGRAM passthrough_test OBJECT ${object} ARGS ${flag}
                ENVIRONMENT "RECORDER_ALLOWED=fail")
  # A sanitizer's runtime brings its own allocator, which the counter cannot see.
  if(NOT AFFINITY_SANITIZER)
    affinity_test(NAME ${name}allocation PROGRAM allocation_test OBJECT ${object} PRELOAD_AFTER recorder
                  ARGS ${flag} ENVIRONMENT "RECORDER_ALLOWED=2,3")
    affinity_test(NAME ${name}allocation.no_next_definition PROGRAM allocation_test OBJECT ${object}
                  PRELOAD_FIRST malloc_counter libc.so.6 ARGS --no-next $<TARGET_FILE:${object}> ${flag})
  endif()
  affinity_test(NAME ${name}early_call PROGRAM early_call_test OBJECT ${object} ARGS ${flag}
                ENVIRONMENT "RECORDER_ALLOWED=2,3")
  # A thread pinning while the constructor runs gets either its own request
  # or the captured set's rewrite, never ENOSYS.
  affinity_test(NAME ${name}race PROGRAM race_test OBJECT ${object} ARGS ${flag}
                ENVIRONMENT "RECORDER_ALLOWED=2,3" "RECORDER_HOLD=1")
  # A mask that runs across a page boundary into a page that cannot be read
  # is passed on unchanged; one that ends at the boundary or runs into a
  # readable page is rewritten (kernel_test shows the kernel's answer to the
  # first).
  affinity_test(NAME ${name}page_boundary PROGRAM page_boundary_test OBJECT ${object} ARGS ${flag}
                ENVIRONMENT "RECORDER_ALLOWED=2,3")
  affinity_test(NAME ${name}concurrency PROGRAM concurrency_test OBJECT ${object}
                ARGS ${flag} ${concurrency_size} ${concurrency_small}
                ENVIRONMENT "RECORDER_ALLOWED=1,5,64,130,700,1023")
  differential_arguments(arguments ${object})
  affinity_test(NAME ${name}differential PROGRAM differential_test NO_PRELOAD ARGS ${flag} ${arguments})
  affinity_test(NAME ${name}no_next_definition PROGRAM no_next_definition_test OBJECT ${object}
                PRELOAD_FIRST libc.so.6 ARGS $<TARGET_FILE:${object}> ${flag})
  # A plugin's constructor pins a thread during dlopen, with the allowed set
  # captured and after a failed capture.
  affinity_test(NAME ${name}dlopen_constructor PROGRAM dlopen_constructor_test OBJECT ${object}
                ARGS $<TARGET_FILE:pinning_plugin> ENVIRONMENT "RECORDER_ALLOWED=2,3")
  affinity_test(NAME ${name}dlopen_constructor.capture_failed PROGRAM dlopen_constructor_test OBJECT ${object}
                ARGS $<TARGET_FILE:pinning_plugin> ENVIRONMENT "RECORDER_ALLOWED=fail")

  # The real kernel, under an affinity of two CPUs: taskset, then a cpuset
  # cgroup, which needs root.
  affinity_test(NAME ${name}kernel PROGRAM kernel_test OBJECT ${object} ARGS ${flag} LAUNCHER sh "${restricted}")
  affinity_test(NAME ${name}kernel.cpuset PROGRAM kernel_test OBJECT ${object} ARGS ${flag}
                LAUNCHER sh "${restricted}" --cpuset)
  # The container case: pin_workers in a cpuset cgroup of two CPUs. Needs
  # root and a cpuset controller; skipped otherwise.
  if(NOT AFFINITY_SANITIZER)
    affinity_test(NAME ${name}cpuset PROGRAM pin_workers OBJECT ${object}
                  LAUNCHER sh "${CMAKE_CURRENT_SOURCE_DIR}/cpuset_test.sh" ${probe_command} --)
  endif()
endforeach()

# The size is a setting of the test run, read when the test runs: the small
# size when the run asks for it, and a misspelt setting refused rather than
# run at the full size.
list(JOIN differential_small " allowed sets x " small_size)
differential_arguments(arguments affinity)
affinity_test(NAME differential.small_size PROGRAM differential_test NO_PRELOAD ARGS ${arguments}
              ENVIRONMENT "AFFINITY_TEST_SIZE=small")
set_tests_properties(differential.small_size PROPERTIES PASS_REGULAR_EXPRESSION
                     "differential: small size, ${small_size} requests\n.*, ${small_size} requests: 0 sets disagreed")
affinity_test(NAME differential.size_misspelt PROGRAM differential_test NO_PRELOAD ARGS ${arguments}
              ENVIRONMENT "AFFINITY_TEST_SIZE=smal"
              FAILS_WITH "AFFINITY_TEST_SIZE is 'smal'; it must be small, full or unset")

# Programs linked against a C library before 2.34 reference older versions
# of the pthread functions; they are caught too.
affinity_test(NAME threads.symbol_versions PROGRAM symbol_versions_test OBJECT affinity_threads
              PRELOAD_AFTER recorder ENVIRONMENT "RECORDER_ALLOWED=2,3")

# Controls: without the library the same requests arrive unchanged and the
# table fails, a pin to a CPU that does not exist fails, and pins outside a
# cpuset fail; libaffinity.so leaves the pthread entry points alone.
affinity_test(NAME policy.control_without_library PROGRAM policy_test NO_PRELOAD
              ENVIRONMENT "RECORDER_ALLOWED=2,3"
              FAILS_WITH "allowed {2,3}, request {5}, sched_setaffinity: mask passed on: got {5}, want {3}")
affinity_test(NAME threads.policy.control_libaffinity PROGRAM policy_test ARGS --threads
              ENVIRONMENT "RECORDER_ALLOWED=2,3"
              FAILS_WITH "allowed {2,3}, request {5}, pthread_setaffinity_np\\(self\\): mask passed on: got {5}, want {3}")
affinity_test(NAME threads.symbol_versions.control_libaffinity PROGRAM symbol_versions_test
              PRELOAD_AFTER recorder ENVIRONMENT "RECORDER_ALLOWED=2,3"
              FAILS_WITH "pthread_setaffinity_np@GLIBC_[0-9.]+, request {5} under {2,3}: mask passed on: got {5}, want {3}")
affinity_test(NAME kernel.control_without_library PROGRAM kernel_test NO_PRELOAD LAUNCHER sh "${restricted}"
              FAILS_WITH "{1000} under {[0-9,-]+}: sched_setaffinity failed: Invalid argument")
if(NOT AFFINITY_SANITIZER)
  affinity_test(NAME cpuset.control_without_library PROGRAM pin_workers NO_PRELOAD
                LAUNCHER sh "${CMAKE_CURRENT_SOURCE_DIR}/cpuset_test.sh" ${probe_command} --
                FAILS_WITH "worker=[0-9]+ asked=[0-9]+ result=failed error=Invalid argument")
endif()

# The cpuset runner leaves no process, cgroup or controller setting behind
# (cgroup v2 in the arm64 VM, v1 or v2 here). Needs root and a cpuset
# controller; skipped otherwise.
if(NOT AFFINITY_SANITIZER)
  script_test(in_cpuset in_cpuset_test.sh ARGS ${probe_command})
endif()

# preloaded() goes by the object's file name: the recording fixture, copied
# into a directory named libaffinity and preloaded in place of the library,
# is not taken for it.
set(decoy_recorder "${CMAKE_CURRENT_BINARY_DIR}/libaffinity/librecorder.so")
add_custom_command(TARGET recorder POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:recorder> "${decoy_recorder}")
affinity_test(NAME passthrough.control_decoy_path PROGRAM passthrough_test OBJECT "${decoy_recorder}"
              ENVIRONMENT "RECORDER_ALLOWED=fail"
              FAILS_WITH "FAIL: passthrough_test.cpp:[0-9]+: sched_setaffinity is not a preloaded libaffinity object's")
