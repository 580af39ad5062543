# Debian and RPM packages of what cmake --install puts in place, in two
# components. affinity (core): the two preload objects and the supervisor in
# a directory of their own under the library directory, the supervisor's
# link in sbin (the agent is a system daemon), /etc/affinity for the
# agent's profile, the launcher, the manual pages and the documents.
# affinity-slurm (slurm, where Slurm's SPANK header was found): the Slurm
# plugin, which Slurm's loader takes only from the release whose header it
# was built with, so its package depends on that release and the core
# package depends on no Slurm at all. The DEB is made from a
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

# Every install rule without a COMPONENT of its own is the core package's.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME core)
# The Slurm release of the SPANK header (slurm/slurm_version.h beside it):
# SLURM_VERSION_NUMBER is 0xMMmmuu, and a plugin loads only into the same
# MM.mm. spank/ builds the plugin from the same cached header directory.
# The SPANK headers are architecture-independent (Debian's libslurm-dev
# holds the same text for every architecture), so a cross build takes them
# from the build machine where the target's root has none; spank/ then sees
# only them, linked into a directory of their own.
find_path(AFFINITY_SPANK_INCLUDE_DIR slurm/spank.h CMAKE_FIND_ROOT_PATH_BOTH)
set(AFFINITY_SLURM_RELEASE "")
if(AFFINITY_SPANK_INCLUDE_DIR AND EXISTS "${AFFINITY_SPANK_INCLUDE_DIR}/slurm/slurm_version.h")
  file(STRINGS "${AFFINITY_SPANK_INCLUDE_DIR}/slurm/slurm_version.h" slurm_version_line
       REGEX "^#define SLURM_VERSION_NUMBER 0x[0-9a-fA-F]+")
  if(slurm_version_line MATCHES "0x([0-9a-fA-F][0-9a-fA-F])([0-9a-fA-F][0-9a-fA-F])[0-9a-fA-F][0-9a-fA-F]")
    math(EXPR slurm_major "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
    math(EXPR slurm_minor "0x${CMAKE_MATCH_2}" OUTPUT_FORMAT DECIMAL)
    math(EXPR slurm_next_minor "${slurm_minor} + 1" OUTPUT_FORMAT DECIMAL)
    foreach(number IN ITEMS slurm_minor slurm_next_minor)
      if(${number} LESS 10)
        set(${number} 0${${number}})
      endif()
    endforeach()
    set(AFFINITY_SLURM_RELEASE "${slurm_major}.${slurm_minor}")
    set(slurm_next_release "${slurm_major}.${slurm_next_minor}")
  endif()
endif()

set(CPACK_GENERATOR ${AFFINITY_PACKAGE_GENERATOR})
set(CPACK_COMPONENTS_ALL core)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_CORE_PACKAGE_NAME affinity)
set(CPACK_RPM_CORE_PACKAGE_NAME affinity)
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
it: statically linked programs, other C libraries, Go. affinity-supervisor
--agent does the same for every container of a host started with its
seccomp profile.")
set(CPACK_DEBIAN_CORE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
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
    /usr/${CMAKE_INSTALL_LIBDIR} /usr/sbin /usr/share/man /usr/share/man/man1 /usr/share/man/man8 /usr/share/doc
    /usr/lib/systemd /usr/lib/systemd/system)
if(AFFINITY_SLURM_RELEASE)
  list(APPEND CPACK_COMPONENTS_ALL slurm)
  set(slurm_description "The Slurm SPANK plugin of affinity: spank_affinity.so preloads
libaffinity.so or libaffinity-threads.so into every task of a Slurm job, or
runs each task under affinity-supervisor, from one plugstack.conf line. It
was built for Slurm ${AFFINITY_SLURM_RELEASE}, the only release whose loader takes it.")
  set(CPACK_DEBIAN_SLURM_PACKAGE_NAME affinity-slurm)
  set(CPACK_DEBIAN_SLURM_DESCRIPTION "Slurm plugin of affinity, for Slurm ${AFFINITY_SLURM_RELEASE}\n${slurm_description}")
  set(CPACK_DEBIAN_SLURM_PACKAGE_DEPENDS
      "libc6 (>= 2.34), affinity (= ${PROJECT_VERSION}), slurm-wlm-basic-plugins (>= ${AFFINITY_SLURM_RELEASE}), slurm-wlm-basic-plugins (<< ${slurm_next_release}~)")
  set(CPACK_RPM_SLURM_PACKAGE_NAME affinity-slurm)
  set(CPACK_RPM_SLURM_PACKAGE_SUMMARY "Slurm plugin of affinity, for Slurm ${AFFINITY_SLURM_RELEASE}")
  set(CPACK_RPM_SLURM_PACKAGE_DESCRIPTION "${slurm_description}")
  set(CPACK_RPM_SLURM_PACKAGE_REQUIRES
      "glibc >= 2.34, affinity = ${PROJECT_VERSION}, slurm >= ${AFFINITY_SLURM_RELEASE}, slurm < ${slurm_next_release}")
endif()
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
# The plugin's package has the copyright file and the changelog of its own
# that Debian wants of every package.
if(AFFINITY_SLURM_RELEASE)
  install(FILES packaging/copyright "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/affinity-slurm COMPONENT slurm)
endif()
install(FILES docs/deployment.md docs/performance.md docs/testing.md docs/view.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

