# The worker report, the one line every pinning program of the suite writes
# (tests/worker_report.h gives its form): every producer built here (C, C++,
# musl, Go, Python, the shell's) under taskset, each line read by the one
# strict reader, worker_report_check, against the kernel's answer to the same
# pin. After the engines' and the programs' files, which define some of the
# producers. On the build machine: its producers run as programs, not under
# an emulator.
add_executable(worker_report_check worker_report_check.cpp)
if(NOT CMAKE_CROSSCOMPILING)
  # pin_workers is examples/' own, defined after this directory.
  set(report_producers pin_workers=$<TARGET_FILE:pin_workers>)
  foreach(producer IN ITEMS tid_pins held_pin raw_workers openmp_workers mpi_workers)
    if(TARGET ${producer})
      list(APPEND report_producers ${producer}=$<TARGET_FILE:${producer}>)
    else()
      list(APPEND report_producers ${producer}=)
    endif()
  endforeach()
  foreach(producer IN ITEMS musl_workers go_workers)
    if(TARGET ${producer})
      list(APPEND report_producers ${producer}=${CMAKE_CURRENT_BINARY_DIR}/programs/${producer})
    else()
      list(APPEND report_producers ${producer}=)
    endif()
  endforeach()
  script_test(worker_report worker_report_test.sh
              ARGS $<TARGET_FILE:worker_report_check> $<TARGET_FILE:probe> ${report_producers})
endif()
