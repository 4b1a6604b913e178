# Helpers shared by every package's CMakeLists.txt.

# Adds every directory below `root` that holds a CMakeLists.txt, in a stable
# order, so a new package needs no edit here.
function(qv_add_package_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR}/${root}
       ${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  # Installed npm packages (the end-to-end tests keep theirs under tests/)
  # are never packages of ours, whatever files they ship.
  list(FILTER lists EXCLUDE REGEX "(^|/)node_modules/")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d ${f} DIRECTORY)
    if(d STREQUAL "platform/asio" AND root STREQUAL "src")
      continue()
    endif()
    if(root STREQUAL "tests" AND d STREQUAL "support")
      continue()
    endif()
    add_subdirectory(${PROJECT_SOURCE_DIR}/${root}/${d} ${PROJECT_BINARY_DIR}/${root}/${d})
  endforeach()
endfunction()

# qv_library(<name> [DEPS <targets>...] [SOURCES <files>...])
# Declares the static library qv_<name> from the .cpp files of the current
# directory (not its subdirectories). Headers are included as
# "<package path>/<file>.hpp" from the src/ root.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  add_library(qv_${name} STATIC ${srcs})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Every target uses the I/O precompiled header, so every target links the
  # compiled Asio and Beast.
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS} qv_asio)
  target_precompile_headers(qv_${name} REUSE_FROM qv_pch)
endfunction()

# qv_test(<name> DEPS <targets>...)
# One test program per package: every *_test.cpp of the current directory,
# linked with GoogleTest and the shared test support.
function(qv_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(APPEND srcs ${ARG_SOURCES})
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(test_${name} REUSE_FROM qv_pch)
  add_test(NAME ${name} COMMAND test_${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# qv_bench(<name> DEPS <targets>...)
# A benchmark program from the .cpp files of the current directory.
function(qv_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${srcs})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} qv_asio)
  target_precompile_headers(bench_${name} REUSE_FROM qv_pch)
  # Benchmarks are built on request only (ninja bench_<name>), so CI time
  # is not spent on them.
  set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()

# qv_node_test(<name> FILES <.mjs>... [BROWSER] [TIMEOUT <s>]
#              [ARTIFACTS <dir>] [FIXTURES <names>...] [ENV <VAR=value>...])
# A Node suite (node --test) against the built quorvel, whose output goes
# under artifacts/<dir> (default: the test's name). Its npm packages come
# from the e2e_node_modules fixture unless FIXTURES names others. A BROWSER
# suite drives headless Chromium beside the server, which keeps two
# processors busy: ctest counts it so, and on a two-core machine runs it
# alone rather than starving it. Timeouts only catch a suite that hangs,
# so they are wide enough for a slow machine.
function(qv_node_test name)
  cmake_parse_arguments(ARG "BROWSER" "TIMEOUT;ARTIFACTS" "FILES;FIXTURES;ENV" ${ARGN})
  find_program(NODE_PROGRAM node)
  if(NOT NODE_PROGRAM)
    return()
  endif()
  if(NOT ARG_ARTIFACTS)
    set(ARG_ARTIFACTS ${name})
  endif()
  if(NOT DEFINED ARG_FIXTURES)
    set(ARG_FIXTURES e2e_node_modules)
  endif()
  if(NOT ARG_TIMEOUT)
    if(ARG_BROWSER)
      set(ARG_TIMEOUT 1200)
    else()
      set(ARG_TIMEOUT 600)
    endif()
  endif()
  set(files)
  foreach(f IN LISTS ARG_FILES)
    if(IS_ABSOLUTE ${f})
      list(APPEND files ${f})
    else()
      list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${NODE_PROGRAM} --test --test-reporter=spec ${files})
  set(env "QV_QUORVEL_BIN=$<TARGET_FILE:quorvel>" "QV_ARTIFACT_DIR=${PROJECT_BINARY_DIR}/artifacts/${ARG_ARTIFACTS}" ${ARG_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}")
  if(ARG_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_BROWSER)
    set_tests_properties(${name} PROPERTIES PROCESSORS 2)
  endif()
endfunction()
