# The deployment guide's recipes in the engines themselves: Docker containers
# with --cpuset-cpus, built from the guide's Dockerfiles, and Slurm job steps
# in a one-node cluster with cgroup cpusets. Each test starts its own daemons
# in the build tree and removes them and all they made; one engine's tests
# run one at a time, as each needs the machine's cgroups to itself. They need
# root and the engines' packages, and run on the build machine only (not in
# the arm64 VM, not under a sanitizer or an emulator), in one build: the
# clang and fuzz presets switch them off, as the objects they would put in
# the engines are built from the same sources.
option(AFFINITY_ENGINE_TESTS "Run the Docker and Slurm tests (root, the engines' packages)" ON)

# The modes of each engine script that has modes: the suite's one list of
# them, engine_modes(SCRIPT MODE...) setting <SCRIPT>_modes, each mode
# registered below as a test of its own. engines.modes checks each list
# against the script's own (SCRIPT --modes), as supervisor.cases checks
# supervisor_test's cases: a mode added to a script and not here fails, as
# does the reverse, and so does a script with modes that has no list here.
set(engine_scripts "")
macro(engine_modes script)
  set(${script}_modes ${ARGN})
  list(APPEND engine_scripts ${script})
endmacro()
engine_modes(docker_test nginx threads update supervise)
engine_modes(slurm_test srun prolog sbatch)
engine_modes(slurm_plugin_test preload supervise jobs failure mpi users objects nested task-cpus)
engine_modes(view_runc_test runc docker)
engine_modes(lxc_test pair hostile restart unprivileged)
engine_modes(agent_test runc runc-pair race reuse nginx restart hostile held limits paths crash calls docker podman podman-crun)
# The agent's modes the arm64 build registers, for the booted arm64 system
# (vm.engines), which has runc and nothing else of an engine.
set(agent_test_native_modes runc runc-pair nginx)
foreach(mode IN LISTS agent_test_native_modes)
  if(NOT mode IN_LIST agent_test_modes)
    message(FATAL_ERROR "agent_test_native_modes: ${mode} is not one of agent_test_modes")
  endif()
endforeach()
set(engine_modes_arguments "")
foreach(script IN LISTS engine_scripts)
  list(JOIN ${script}_modes " " modes)
  list(APPEND engine_modes_arguments ${script}.sh "${modes}")
endforeach()
script_test(engines.modes engines/modes_test.sh ARGS ${engine_modes_arguments} LABELS host-tools)

# scripts/demo.sh on this build: every case's table, with the fix each
# worker where the rule puts it; as another user, the cases needing root
# say so.
if(AFFINITY_ENGINE_TESTS AND NOT AFFINITY_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  script_test(demo demo_test.sh ARGS ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} $<TARGET_FILE:probe> LABELS host-tools)
  add_test(NAME demo.unprivileged
           COMMAND ${unprivileged} sh ${CMAKE_CURRENT_SOURCE_DIR}/demo_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
                   $<TARGET_FILE:probe>)
  set_tests_properties(demo.unprivileged PROPERTIES SKIP_RETURN_CODE 77 LABELS host-tools)
endif()
# The guide's recipes as the engine tests read them, here without an engine;
# on the build machine, which has the guide (the VM has no docs/).
script_test(engines.recipes engines/recipes_test.sh LABELS host-tools)
# The engine tests' static programs, here and for the arm64 build's agent
# test in the booted system: pin_workers linked statically (no preload
# reaches it, the supervisor does), a pin whose mask a container holds with
# userfaultfd, and workers pinned by their thread ids.
if(AFFINITY_ENGINE_TESTS AND NOT AFFINITY_SANITIZER)
  add_executable(pin_workers_static ${PROJECT_SOURCE_DIR}/examples/pin_workers.cpp)
  target_link_libraries(pin_workers_static PRIVATE Threads::Threads)
  target_link_options(pin_workers_static PRIVATE -static)
  add_executable(held_pin engines/held_pin.cpp)
  target_link_libraries(held_pin PRIVATE Threads::Threads)
  target_link_options(held_pin PRIVATE -static)
  add_executable(tid_pins engines/tid_pins.cpp)
  target_link_libraries(tid_pins PRIVATE Threads::Threads)
  target_link_options(tid_pins PRIVATE -static)
  add_executable(other_calls engines/other_calls.cpp)
  target_link_options(other_calls PRIVATE -static)
  # agent_test.sh's programs, after its mode.
  set(agent_test_programs $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:probe> $<TARGET_FILE:pin_workers_static>
                          ${CMAKE_CURRENT_BINARY_DIR}/programs/go_workers ${CMAKE_CURRENT_BINARY_DIR}/programs/musl_workers
                          $<TARGET_FILE:held_pin> $<TARGET_FILE:tid_pins> $<TARGET_FILE:other_calls>
                          $<TARGET_FILE:tid_race> $<TARGET_FILE:reuse_race> $<TARGET_FILE:reuse_adversary>)
endif()
if(AFFINITY_ENGINE_TESTS AND NOT AFFINITY_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  foreach(mode IN LISTS docker_test_modes)
    script_test(engines.docker.${mode} engines/docker_test.sh
                ARGS --${mode} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:pin_workers> $<TARGET_FILE:probe>
                     $<TARGET_FILE:pin_workers_static>
                LABELS engines host-tools RESOURCE_LOCK docker)
  endforeach()
  foreach(mode IN LISTS slurm_test_modes)
    script_test(engines.slurm.${mode} engines/slurm_test.sh
                ARGS --${mode} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:pin_workers> $<TARGET_FILE:probe>
                LABELS engines host-tools RESOURCE_LOCK slurm)
  endforeach()
  # The plugin's CPU view (view=yes, --cpu-remap=MODE,view|noview).
  script_test(engines.slurm.plugin.view engines/slurm_view_test.sh
              ARGS ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:view_reader> $<TARGET_FILE:probe>
              LABELS engines host-tools RESOURCE_LOCK slurm)
  # The plugin's tests: without the plugin built (no SPANK header) they skip
  # with the reason. The worker pools of programs/ that were built.
  set(slurm_pools $<TARGET_FILE:raw_workers>)
  if(TARGET openmp_workers)
    list(APPEND slurm_pools $<TARGET_FILE:openmp_workers>)
  endif()
  if(TARGET go_workers)
    list(APPEND slurm_pools ${CMAKE_CURRENT_BINARY_DIR}/programs/go_workers)
  endif()
  if(TARGET mpi_workers)
    list(APPEND slurm_pools $<TARGET_FILE:mpi_workers>)
  endif()
  foreach(mode IN LISTS slurm_plugin_test_modes)
    script_test(engines.slurm.plugin.${mode} engines/slurm_plugin_test.sh
                ARGS --${mode} ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:pin_workers> $<TARGET_FILE:probe>
                     $<TARGET_FILE:pin_workers_static> ${slurm_pools}
                LABELS engines host-tools RESOURCE_LOCK slurm)
  endforeach()
  # The CPU view in a container with an unchanged image, under runc and
  # under a Docker daemon of the test's own, its files bound from
  # affinity-view-fs --serve (skipped where it is not built).
  set(view_fs ${PROJECT_BINARY_DIR}/view/affinity-view-fs)
  if(TARGET affinity_view_fs)
    set(view_fs $<TARGET_FILE:affinity_view_fs>)
  endif()
  foreach(mode IN LISTS view_runc_test_modes)
    set(lock "")
    if(mode STREQUAL "docker")
      set(lock RESOURCE_LOCK docker)
    endif()
    script_test(engines.view.${mode} engines/view_runc_test.sh
                ARGS --${mode} ${view_fs} $<TARGET_FILE:view_reader_static> $<TARGET_FILE:probe>
                LABELS engines host-tools ${lock})
  endforeach()
  # The agent for container runtimes, with runc run directly: pin_workers
  # (static), the Go and musl pools where they are built, python3's, nginx,
  # and a pin whose mask a container holds with userfaultfd.
  foreach(mode IN LISTS agent_test_modes)
    set(lock "")
    if(mode STREQUAL "docker")
      set(lock RESOURCE_LOCK docker)
    elseif(mode MATCHES "^podman")
      # Podman's monitors share one group, libpod_parent, whoever made it.
      set(lock RESOURCE_LOCK podman)
    endif()
    script_test(engines.agent.${mode} engines/agent_test.sh
                ARGS --${mode} ${agent_test_programs} LABELS engines host-tools ${lock})
  endforeach()
  # The forced reuse loops clone3 on the CPUs every agent test pins on, and
  # those tests' containers run to a deadline: it runs alone.
  set_tests_properties(engines.agent.reuse PROPERTIES RUN_SERIAL TRUE)
  # The guide's agent lines as written, from the packages laid over /usr and
  # /etc in a mount namespace of the test's own.
  script_test(engines.agent.guide engines/guide_test.sh
              ARGS ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR} $<TARGET_FILE:probe> $<TARGET_FILE:pin_workers_static>
                   $<TARGET_FILE:pin_workers>
              LABELS engines host-tools RESOURCE_LOCK podman docker)
  # The agent under a containerd of the test's own, with ctr and an image
  # imported unchanged.
  script_test(engines.agent.containerd engines/containerd_test.sh
              ARGS $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:probe> $<TARGET_FILE:pin_workers_static>
              LABELS engines host-tools)
  # The agent's LXC front end (--agent --lxc SOCKET) with LXC's own
  # lxc-execute, containers of an unchanged root file system whose profile
  # hands sched_setaffinity to lxc.seccomp.notify.proxy: two containers at
  # once on different cpusets, hostile proxy clients, the agent's restarts,
  # an unprivileged container served by its user's agent.
  foreach(mode IN LISTS lxc_test_modes)
    script_test(engines.lxc.${mode} engines/lxc_test.sh
                ARGS --${mode} $<TARGET_FILE:affinity_supervisor> $<TARGET_FILE:probe> $<TARGET_FILE:pin_workers_static>
                LABELS engines host-tools)
  endforeach()
endif()
# The arm64 build's agent tests with runc, which a machine of its own
# architecture runs (the booted arm64 system: vm.engines); under qemu-user
# they skip. Labelled engines alone: the VM's engine boot runs that label.
if(AFFINITY_ENGINE_TESTS AND NOT AFFINITY_SANITIZER AND CMAKE_CROSSCOMPILING)
  foreach(mode IN LISTS agent_test_native_modes)
    script_test(engines.agent.${mode} vm/native.sh
                ARGS ${CMAKE_SYSTEM_PROCESSOR} ${CMAKE_CURRENT_SOURCE_DIR}/engines/agent_test.sh --${mode}
                     ${agent_test_programs}
                LABELS engines)
  endforeach()
endif()
