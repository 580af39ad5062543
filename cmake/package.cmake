# A Debian package of what cmake --install puts in place: the library, the
# launcher, its manual page and the documents.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(architecture amd64)
else()
  set(architecture ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME affinity)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The affinity developers")
set(CPACK_PACKAGE_CONTACT "The affinity developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a program's CPU pins inside the CPUs it was given")
set(CPACK_PACKAGE_DESCRIPTION
    "libaffinity.so, preloaded into a program, rewrites the CPU masks with which
its threads pin themselves so that hard-coded pins land inside the CPU set
the process was started with (a container's cpuset, a taskset range, a batch
job's allocation) instead of failing with EINVAL. The with-affinity command
runs a program with it preloaded.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
# dlsym moved into the C library itself in glibc 2.34.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
include(CPack)
