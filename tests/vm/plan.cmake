cmake_minimum_required(VERSION 3.25)
# Turns the aarch64 build's CTest list into the part of the VM's init script
# that runs the tests, so the VM runs the very commands CTest runs, less the
# emulator:
#   qemu-aarch64 -L SYSROOT -E VAR=value... PROGRAM  ->  env VAR=value... PROGRAM
#
#   cmake -DTESTS=tests.json -DOUT=run-tests.sh -P plan.cmake
# Tests labelled host-tools (they run cmake or cpack) or vm are left out.

function(shell_quote out text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${out} "'${text}'" PARENT_SCOPE)
endfunction()

# Carried out here: ENVIRONMENT, WORKING_DIRECTORY, TIMEOUT (busybox
# timeout) and LABELS; judged by check.cmake; without effect in the VM, which
# runs one test at a time.
set(judged_properties SKIP_RETURN_CODE WILL_FAIL PASS_REGULAR_EXPRESSION FAIL_REGULAR_EXPRESSION)
set(ignored_properties RUN_SERIAL RESOURCE_LOCK PROCESSORS _BACKTRACE_TRIPLES)

file(READ "${TESTS}" json)
string(JSON count LENGTH "${json}" tests)
set(script "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" tests ${i} name)
  string(JSON nargs LENGTH "${json}" tests ${i} command)
  set(environment "")
  set(directory "/")
  set(labels "")
  string(JSON nproperties ERROR_VARIABLE no_properties LENGTH "${json}" tests ${i} properties)
  if(no_properties)
    set(nproperties 0)
  endif()
  set(timeout "")
  if(nproperties GREATER 0)
    math(EXPR last_property "${nproperties} - 1")
    foreach(p RANGE ${last_property})
      string(JSON property GET "${json}" tests ${i} properties ${p} name)
      if(property STREQUAL "ENVIRONMENT" OR property STREQUAL "LABELS")
        string(JSON nvalues LENGTH "${json}" tests ${i} properties ${p} value)
        math(EXPR last_value "${nvalues} - 1")
        foreach(v RANGE ${last_value})
          string(JSON value GET "${json}" tests ${i} properties ${p} value ${v})
          if(property STREQUAL "ENVIRONMENT")
            shell_quote(value "${value}")
            string(APPEND environment " ${value}")
          else()
            list(APPEND labels "${value}")
          endif()
        endforeach()
      elseif(property STREQUAL "WORKING_DIRECTORY")
        string(JSON directory GET "${json}" tests ${i} properties ${p} value)
      elseif(property STREQUAL "TIMEOUT")
        string(JSON timeout GET "${json}" tests ${i} properties ${p} value)
      elseif(NOT property IN_LIST judged_properties AND NOT property IN_LIST ignored_properties)
        # A property this harness does not know would be dropped silently,
        # and the test judged otherwise than CTest judges it.
        message(FATAL_ERROR "vm: test ${name} has the property ${property}, which the VM harness does not "
                            "carry out; teach tests/vm/plan.cmake and check.cmake what it means")
      endif()
    endforeach()
  endif()
  if("host-tools" IN_LIST labels OR "vm" IN_LIST labels)
    continue()
  endif()

  set(command "")
  set(emitted_env FALSE)
  set(skip 0)
  set(in_env FALSE)
  math(EXPR last_arg "${nargs} - 1")
  foreach(a RANGE ${last_arg})
    string(JSON arg GET "${json}" tests ${i} command ${a})
    if(skip GREATER 0)
      math(EXPR skip "${skip} - 1")
      continue()
    endif()
    if(arg MATCHES "(^|/)qemu-aarch64$")
      set(skip 2)  # -L SYSROOT
      set(in_env TRUE)
      continue()
    endif()
    if(in_env AND arg STREQUAL "-E")
      if(NOT emitted_env)
        string(APPEND command " env")
        set(emitted_env TRUE)
      endif()
      continue()
    endif()
    set(in_env FALSE)
    set(emitted_env FALSE)
    if(command STREQUAL "" AND arg MATCHES "^/(usr/)?bin/([^/]+)$")
      set(arg "${CMAKE_MATCH_2}")  # the VM's busybox has its own
    endif()
    shell_quote(arg "${arg}")
    string(APPEND command " ${arg}")
  endforeach()
  shell_quote(quoted_directory "${directory}")
  set(bounded "")
  if(timeout)
    set(bounded " timeout ${timeout}")
  endif()
  string(APPEND script
    "echo '@@vm-test-begin ${i} ${name}'\n"
    "(cd ${quoted_directory} && exec${bounded} env${environment}${command}) >/tmp/test.out 2>&1 </dev/null\n"
    "status=$?\n"
    "cat /tmp/test.out\n"
    "echo \"@@vm-test-end ${i} $status\"\n")
endforeach()
file(WRITE "${OUT}" "${script}")
