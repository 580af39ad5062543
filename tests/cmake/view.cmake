# The CPU view, by each route (view_test.sh), installed as users have it;
# the taskset route also as a user who is not root.
add_executable(view_reader view_reader.cpp)
target_include_directories(view_reader PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
if(NOT AFFINITY_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  foreach(mode IN ITEMS taskset cpuset)
    script_test(view.${mode} view_test.sh
                ARGS --${mode} $<TARGET_FILE:view_reader> $<TARGET_FILE:probe> ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
  endforeach()
  add_test(NAME view.unprivileged
           COMMAND ${unprivileged} --install ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                   sh ${CMAKE_CURRENT_SOURCE_DIR}/view_test.sh --taskset $<TARGET_FILE:view_reader>
                   $<TARGET_FILE:probe> --installed {installed})
  set_tests_properties(view.unprivileged PROPERTIES SKIP_RETURN_CODE 77)
  # Where the view cannot compute a file (the affinity or memfd_create
  # refused by a seccomp filter, a /proc/cpuinfo of another format), each
  # route shows the kernel's own content.
  add_executable(view_refuse view_refuse.cpp)
  set(view_fs_program ${PROJECT_BINARY_DIR}/view/affinity-view-fs)
  if(TARGET affinity_view_fs)
    set(view_fs_program $<TARGET_FILE:affinity_view_fs>)
  endif()
  script_test(view.fallback view_fallback_test.sh
              ARGS $<TARGET_FILE:affinity_view> ${view_fs_program} $<TARGET_FILE:view_refuse> $<TARGET_FILE:probe>)
  add_test(NAME view.fallback.unprivileged
           COMMAND ${unprivileged} sh ${CMAKE_CURRENT_SOURCE_DIR}/view_fallback_test.sh $<TARGET_FILE:affinity_view>
                   ${view_fs_program} $<TARGET_FILE:view_refuse> $<TARGET_FILE:probe>)
  set_tests_properties(view.fallback.unprivileged PROPERTIES SKIP_RETURN_CODE 77)
endif()
