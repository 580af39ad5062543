# The suite again inside a booted arm64 Linux system with four CPUs and
# cgroup v2 cpusets: every test but those labelled host-tools, run and
# judged there by the arm64 CTest; those labelled engines in a second boot.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64" AND NOT AFFINITY_SANITIZER)
  set(AFFINITY_VM_CACHE "${PROJECT_BINARY_DIR}/vm-cache" CACHE PATH
      "Where the VM test keeps the arm64 kernel and packages it downloads, and its apt state")
  script_test(vm vm/vm_test.sh ARGS ${PROJECT_BINARY_DIR} ${AFFINITY_VM_CACHE} LABELS vm)
  # The engine tests (labelled engines) in a boot of their own, with runc.
  script_test(vm.engines vm/vm_test.sh ARGS ${PROJECT_BINARY_DIR} ${AFFINITY_VM_CACHE} engines LABELS vm)
  # The Slurm plugin on cgroup v2 in a boot of its own (eight CPUs,
  # Debian's arm64 Slurm): the tests labelled slurm, which a machine of the
  # build's architecture runs and qemu-user skips. No cmake is there to
  # install with: the build tree's plugin is loaded (-).
  script_test(vm.slurm vm/vm_test.sh ARGS ${PROJECT_BINARY_DIR} ${AFFINITY_VM_CACHE} slurm LABELS vm)
  set_tests_properties(vm vm.engines vm.slurm PROPERTIES RUN_SERIAL TRUE)
  if(AFFINITY_ENGINE_TESTS AND TARGET spank_affinity)
    script_test(engines.slurm.plugin.task-cpus vm/native.sh
                ARGS ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_CURRENT_SOURCE_DIR}/engines/slurm_plugin_test.sh --task-cpus - ${PROJECT_BINARY_DIR}
                     $<TARGET_FILE:pin_workers> $<TARGET_FILE:probe> $<TARGET_FILE:pin_workers_static>
                LABELS slurm)
  endif()
endif()
