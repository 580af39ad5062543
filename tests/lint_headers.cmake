# clang-tidy (.clang-tidy's checks) on the headers of tests/, bench/ and
# fuzz/, as the suite's own programs include them: every translation unit
# of the build's compile_commands.json below tests/ or bench/ is analysed,
# and what is found is reported for those headers alone (a line filter
# naming them). The headers of src/, supervisor/, spank/ and view/ are
# reported by the lint tests of their own sources.
#
#   cmake -DCLANG_TIDY=clang-tidy -DBUILD_DIR=DIR -DSOURCE_DIR=DIR -P lint_headers.cmake
foreach(variable IN ITEMS CLANG_TIDY BUILD_DIR SOURCE_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "lint_headers.cmake: ${variable} is not set")
  endif()
endforeach()

file(GLOB_RECURSE headers ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/fuzz/*.h)
if(NOT headers)
  message(FATAL_ERROR "no header found in ${SOURCE_DIR}/tests, bench or fuzz: is SOURCE_DIR the tree's top?")
endif()
# A header is named by its file name after a slash, which the loader's
# paths to it end with however it is included ("../check.h" from fixtures/,
# "../tests/check.h" from bench/).
set(filter "")
foreach(header IN LISTS headers)
  get_filename_component(name "${header}" NAME)
  list(APPEND filter "{\"name\":\"/${name}\"}")
endforeach()
list(REMOVE_DUPLICATES filter)
list(JOIN filter "," filter)

file(READ "${BUILD_DIR}/compile_commands.json" database)
string(JSON count LENGTH "${database}")
set(sources "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON file GET "${database}" ${index} file)
    cmake_path(NORMAL_PATH file)
    # A unit built with GCC's OpenMP includes GCC's omp.h, which clang finds
    # only where LLVM's OpenMP headers are installed: its headers are the
    # tests' own, which the other units include too.
    string(JSON command ERROR_VARIABLE no_command GET "${database}" ${index} command)
    if(NOT no_command AND command MATCHES "-fopenmp")
      continue()
    endif()
    foreach(directory IN ITEMS tests bench fuzz)
      string(FIND "${file}" "${SOURCE_DIR}/${directory}/" at)
      if(at EQUAL 0)
        list(APPEND sources "${file}")
      endif()
    endforeach()
  endforeach()
endif()
list(REMOVE_DUPLICATES sources)
list(LENGTH sources source_count)
if(source_count EQUAL 0)
  message(FATAL_ERROR "no source of tests/, bench/ or fuzz/ in ${BUILD_DIR}/compile_commands.json")
endif()
list(LENGTH headers header_count)
# One clang-tidy per two sources, as many at once as there are CPUs.
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
message(STATUS "clang-tidy on ${source_count} sources, ${jobs} at a time, for the ${header_count} headers of tests/, "
               "bench/ and fuzz/")
list(JOIN sources "\n" list)
file(WRITE "${BUILD_DIR}/lint_headers.sources" "${list}\n")
execute_process(COMMAND xargs -d "\n" -n 2 -P ${jobs} ${CLANG_TIDY} -p ${BUILD_DIR} --quiet "--line-filter=[${filter}]"
                INPUT_FILE "${BUILD_DIR}/lint_headers.sources" RESULT_VARIABLE status)
file(REMOVE "${BUILD_DIR}/lint_headers.sources")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "clang-tidy found the above in the headers of tests/, bench/ or fuzz/ (xargs exit status ${status})")
endif()
