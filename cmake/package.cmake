# Debian and RPM packages of what cmake --install puts in place: the two
# preload objects, the supervisor and the Slurm plugin (where it was built)
# in a directory of their own under the library directory,
# the launcher, its manual page and the documents. The DEB is made from a
# build with Debian's multiarch library directory (the default here), the
# RPM from one configured with CMAKE_INSTALL_LIBDIR=lib64 and
# AFFINITY_PACKAGE_GENERATOR=RPM (the *-rpm presets).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(deb_architecture arm64)
  set(rpm_architecture aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(deb_architecture amd64)
  set(rpm_architecture x86_64)
else()
  set(deb_architecture ${CMAKE_SYSTEM_PROCESSOR})
  set(rpm_architecture ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(AFFINITY_PACKAGE_GENERATOR DEB CACHE STRING "The package format cpack makes: DEB or RPM")
set(AFFINITY_PACKAGE_CONTACT "The affinity developers <affinity-developers@example.org>" CACHE STRING
    "The packages' maintainer, as Name <address>")

set(CPACK_GENERATOR ${AFFINITY_PACKAGE_GENERATOR})
set(CPACK_PACKAGE_NAME affinity)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The affinity developers")
set(CPACK_PACKAGE_CONTACT "${AFFINITY_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a program's CPU pins inside the CPUs it was given")
set(CPACK_PACKAGE_DESCRIPTION
    "Preloaded into a program, libaffinity.so rewrites the CPU masks with which
its threads pin themselves with sched_setaffinity, so that hard-coded pins
land inside the CPU set the process was started with (a container's cpuset,
a taskset range, a batch job's allocation) instead of failing with EINVAL.
libaffinity-threads.so does the same for pthread_setaffinity_np and
pthread_attr_setaffinity_np too. The with-affinity command runs a program
with either preloaded, or, with --supervise, under affinity-supervisor,
which rewrites every sched_setaffinity system call of the program and of
the processes it starts (through seccomp user notification), whatever made
it: statically linked programs, other C libraries, Go. Where it was built
with Slurm's header, spank_affinity.so does either for every task of a
Slurm cluster, from one plugstack.conf line.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

# dlsym moved into the C library itself in glibc 2.34, and the objects need
# nothing else.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm_architecture})
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_PACKAGE_REQUIRES "glibc >= 2.34")
# The objects have no soname and are named only by LD_PRELOAD: they provide
# nothing another package could require.
set(CPACK_RPM_PACKAGE_AUTOPROV OFF)
# Strip with the toolchain's own strip (the cross one for aarch64), make no
# debuginfo package, and no /usr/lib/.build-id links for the supervisor
# executable (a directory the system owns).
set(CPACK_RPM_SPEC_MORE_DEFINE
    "%define __strip ${CMAKE_STRIP}\n%define debug_package %{nil}\n%define _build_id_links none")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/${CMAKE_INSTALL_LIBDIR} /usr/share/man /usr/share/man/man1 /usr/share/man/man8 /usr/share/doc
    /usr/lib/systemd /usr/lib/systemd/system)
include(CPack)

# The documents, as Debian wants them: the copyright file, the changelog
# and the manual page compressed with gzip -9n (no name or time stamp, so
# the package is reproducible). The README's links to docs/ work where it is
# installed.
find_program(GZIP gzip REQUIRED)
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
function(affinity_gzip target file)
  add_custom_command(OUTPUT "${file}.gz"
                     COMMAND ${GZIP} -9nkf "${file}"
                     DEPENDS "${file}"
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${file}.gz")
endfunction()
affinity_gzip(changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog")
install(FILES README.md packaging/copyright "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/deployment.md docs/performance.md docs/testing.md docs/view.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
