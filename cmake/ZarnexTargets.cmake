# Helpers shared by every CMakeLists.txt of the tree.

# Adds every direct subdirectory that has a CMakeLists.txt, in name order.
function(zc_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zc_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library (static, shared in the checking build); its headers are included as "<dir under src>/<file>.h".
function(zc_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} ${ZC_LIBRARY_TYPE} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${ZC_WARNINGS})
  # Libraries of the tests (generated frames under tests/) have the tests' flags: no header of theirs.
  list(FILTER A_SOURCES INCLUDE REGEX "\\.c$")
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/" under_tests)
  if(COMMAND zc_pch_reuse AND NOT A_SOURCES AND NOT under_tests EQUAL 0)
    zc_pch_reuse(${name} library)
  endif()
endfunction()

# zc_unity_apart(SOURCE ...): sources of this directory compiled on their own, outside the batches of
# the checking build (see docs/architecture.md, "Build"), because they keep file-local names that
# another source of their target uses too. Prefer one shared name in the target's internal header.
function(zc_unity_apart)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# zc_executable(NAME SOURCES ... [DEPS ...]) lands in build/bin/NAME.
function(zc_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${ZC_WARNINGS})
endfunction()

# zc_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
# One GoogleTest binary per module; every TEST becomes a ctest case.
# Label "servers" marks tests that need the loopback servers started by scripts/test.
function(zc_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} zc_test_support zc_test_signal_report GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(COMMAND zc_pch_reuse)
    zc_pch_reuse(${name} test)
  endif()
  # A case's time-out: the longest sweeps and road tests take two minutes and more of a loaded
  # machine with a dozen servers beside them, and up to twice that on a slower one.
  set(props TIMEOUT 600)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Cases that share something outside their process (a fixed queue subject) run one at a time.
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  # The cases are listed when the program is linked, beside the build's other steps; listed at
  # ctest's start instead, the 190 and more programs were asked one after another (18 s of one
  # core before the first test, the other cores waiting).
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Then, once ctest has the program's cases, the slot of each that keeps several cores busy for
  # long (tests/heavy-cases.txt).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/heavy-cases.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/heavy-cases.txt heavy REGEX "^${name} ")
  if(heavy)
    set(script "")
    foreach(line IN LISTS heavy)
      string(LENGTH "${name} " skip)
      string(SUBSTRING "${line}" ${skip} -1 case)
      # An optional last field: the case's own time-out in seconds, for one whose work is long
      # however fast the machine.
      set(timeout "")
      if(case MATCHES "^(.*) ([0-9]+)$")
        set(case "${CMAKE_MATCH_1}")
        set(timeout " TIMEOUT ${CMAKE_MATCH_2}")
      endif()
      string(APPEND script "set_tests_properties([=[${case}]=] PROPERTIES RESOURCE_GROUPS heavy:1${timeout})\n")
    endforeach()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_heavy.cmake "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_heavy.cmake)
  endif()
endfunction()

# zc_benchmark(NAME SOURCES ... [DEPS ...]) lands in build/bench/NAME.
function(zc_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

include(GoogleTest)
