# The launcher, installed, and the packages: the Debian package (fields,
# files, lintian) and the RPM package (from a build of its own with the
# host-rpm preset), each built by cpack in this build tree, installed into a
# scratch root and pin_workers run through its launcher (run_example). On
# the build machine only.
if(NOT AFFINITY_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
  script_test(launcher launcher_test.sh ARGS ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  # The same checks as a user who is not root, on an installation that
  # root made (cmake --install writes into the build tree).
  add_test(NAME launcher.unprivileged
           COMMAND ${unprivileged} --install ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                   sh ${CMAKE_CURRENT_SOURCE_DIR}/launcher_test.sh --installed {installed} ${PROJECT_VERSION})
  set_tests_properties(launcher.unprivileged PROPERTIES SKIP_RETURN_CODE 77)
  set(run_example $<TARGET_FILE:pin_workers> $<TARGET_FILE:probe>)
  set(package_arguments ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
                        ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  # Each cpack of this build tree builds its preinstall target in it: one at a time.
  script_test(package package_test.sh ARGS ${package_arguments} ${run_example} LABELS host-tools
              RESOURCE_LOCK cpack_of_the_build_tree)
  script_test(package.lintian package_test.sh ARGS --lintian ${package_arguments} LABELS host-tools
              RESOURCE_LOCK cpack_of_the_build_tree)
  script_test(package.rpm package_rpm_test.sh
              ARGS ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND} ${PROJECT_SOURCE_DIR} host-rpm ${PROJECT_BINARY_DIR}
                   ${CPACK_RPM_PACKAGE_ARCHITECTURE} ${run_example}
              LABELS host-tools)
endif()

# The objects themselves, as they ship (a sanitizer build needs the
# sanitizer's runtime).
if(NOT AFFINITY_SANITIZER)
  foreach(object IN ITEMS affinity affinity_threads)
    get_target_property(file_name ${object} OUTPUT_NAME)
    if(NOT file_name)
      set(file_name ${object})
    endif()
    add_test(NAME object.${object}
             COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLIBRARY=$<TARGET_FILE:${object}>
                     -DABILIST=${CMAKE_CURRENT_SOURCE_DIR}/lib${file_name}.abilist
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/check_object.cmake)
    set_tests_properties(object.${object} PROPERTIES LABELS host-tools)
  endforeach()
endif()
