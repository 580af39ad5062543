# The suite again inside a booted arm64 Linux system with four CPUs and
# cgroup v2 cpusets: every test but those labelled host-tools, run and
# judged there by the arm64 CTest; those labelled engines in a second boot.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND NOT AFFINITY_SANITIZER)
  set(AFFINITY_VM_CACHE "${PROJECT_BINARY_DIR}/vm-cache" CACHE PATH
      "Where the VM test keeps the arm64 kernel and packages it downloads, and its apt state")
  script_test(vm vm/vm_test.sh ARGS ${PROJECT_BINARY_DIR} ${AFFINITY_VM_CACHE} LABELS vm)
  # The engine tests (labelled engines) in a boot of their own, with runc.
  script_test(vm.engines vm/vm_test.sh ARGS ${PROJECT_BINARY_DIR} ${AFFINITY_VM_CACHE} engines LABELS vm)
  set_tests_properties(vm vm.engines PROPERTIES RUN_SERIAL TRUE)
endif()
