# The checking build (ZC_SANITIZE=ON): clang with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage over every object of the project, the tests and the fuzz targets. It lives
# in a build directory of its own (scripts/test makes build-check/); the g++ build that
# scripts/run and the benchmarks use never sees these flags.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZC_SANITIZE needs clang (scripts/test and scripts/fuzz configure it)")
endif()
# No optimisation by default: with the checks in, -O1 costs about two and a half times the compile
# time of -O0 (the optimiser works through the instrumented code), and the tests wait on servers
# far more than they compute. ZC_SANITIZE_OPT=1 gives faster code for long fuzzing runs.
# Line tables only: stack traces with lines at a fraction of the cost of full debug information.
# Assertions stay on: they find faults too.
set(ZC_SANITIZE_OPT 0 CACHE STRING "Optimisation level of the checking build (0 or 1)")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O${ZC_SANITIZE_OPT} -gline-tables-only")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O${ZC_SANITIZE_OPT} -gline-tables-only")
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang 16 implements them (conditionally trivial special members included) but still
# announces the older value.
# -pthread for every source alike (most have it from Threads::Threads): a precompiled header
# must be made with the same setting as the sources that load it.
set(ZC_SANITIZE_BASE_OPTIONS -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -pthread)
# The checks; an undefined-behaviour report ends the run like a crash.
set(ZC_SANITIZE_CHECK_OPTIONS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${ZC_SANITIZE_BASE_OPTIONS} ${ZC_SANITIZE_CHECK_OPTIONS})
# g++, which builds the programs shipped, refuses designated initialisers out of their members'
# order; clang only warns. The checking build refuses them too, so that CI sees what would break
# the programs' build.
add_compile_options(-Werror=reorder-init-list)
# Coverage for libFuzzer (about a sixth of a library source's compile time) only where a fuzz
# target's inputs go: the fuzz targets' own sources, their DEPS and what they list after COVER
# (zc_fuzz_coverage, run once every target is known). The other libraries never run under
# libFuzzer, or run there only as the stores and services a target links without reaching.
set(ZC_SANITIZE_COVERAGE_OPTIONS -fsanitize=fuzzer-no-link)
# The tests' own sources (tests/, not tests/fuzz) are compiled with AddressSanitizer alone: the code
# they test keeps every check, and test code needs no coverage for libFuzzer and gains little from
# the undefined-behaviour checks, which together took a third of a test file's compile time
# (tests/CMakeLists.txt applies them).
set(ZC_SANITIZE_TEST_OPTIONS -fsanitize=address -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# lld links the instrumented test programs five times faster than GNU ld (a 330 MB test program:
# 2.3 s against 13 s), and links were a third of this build's time. Thin archives hold only the
# names of their objects, so the libraries cost no second copy of the objects on disk.
find_program(ZC_LLD NAMES ld.lld-16 ld.lld REQUIRED)
add_link_options(--ld-path=${ZC_LLD})
# The coverage tables and the sanitizers' metadata are mostly pointers, each a relocation of 24
# bytes in the usual form; packed, a test program is a fifth smaller on disk.
add_link_options(-Wl,-z,pack-relative-relocs)
# The project's libraries are shared objects here, all in build-check/lib. Linked statically, every
# test program held its own copy of everything it uses (a 350 MB program, about 150 of them, 12 GB
# on disk) and a change to one library relinked every program above it. Shared, a library is on
# disk once and a change relinks that library alone: a program is not relinked when only a shared
# library it uses changed (CMAKE_LINK_DEPENDS_NO_SHARED), since it finds the new one at start.
# The tests' own helpers stay static: they carry GoogleTest, of which a program must have one copy.
set(ZC_LIBRARY_TYPE SHARED)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Each test case is a process of its own, and its start was mostly the dynamic loader resolving
# the libraries' symbols one by one through the hundred and more objects a test program loads
# (about 450,000 lookups, two thirds of the 0.65 CPU-s a v3 test case took before its first line).
# A library's references to functions now bind to its own definitions when it is linked; data
# stays interposable, so an inline variable, a template's static member or a static inside an
# inline function is still one object for the whole program, as in the static programs shipped.
# The start of the test stage's 2,100 cases together: 320 CPU-s before, 225 after.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
# What was left of those lookups was data, and four fifths of it one kind: the undefined-behaviour
# checks give every function the type_info of its function type (with its name), which every library
# emits as a weak copy of its own, so each library's references to them were interposable and looked
# up one by one (about 208,000 of the 266,000 symbol relocations of a v3-sized test program). Each
# library now keeps its own copies (cmake/function-typeinfo.map). Two copies of one type compare equal
# by name, in the C++ runtime and in the checks alike, so the checks report what they did.
string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/function-typeinfo.map")
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Generated code that only carries data (the protobuf schema) is compiled without coverage and
# checks: it costs much of the build and its parsing runs in the uninstrumented runtime anyway.
# (A precompiled header holds the flags it was made with, so these targets take none.)
function(zc_sanitize_plain)
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS ${ZC_SANITIZE_BASE_OPTIONS})
    set_property(TARGET ${t} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
  endforeach()
endfunction()

# zc_fuzz_target(NAME SOURCES ... [DEPS ...] [COVER ...]) lands in build-check/fuzz/NAME; the
# target `fuzz` builds them all. libFuzzer's coverage goes into the target's own sources, its DEPS
# and the libraries named after COVER: the ones its inputs reach beyond its DEPS (`scripts/fuzz
# reach` lists them from a run over the corpus). Without COVER, into every project library it
# links, directly or not.
add_custom_target(fuzz)
set_property(GLOBAL PROPERTY ZC_FUZZ_TARGETS "")
function(zc_fuzz_target name)
  set_property(GLOBAL APPEND PROPERTY ZC_FUZZ_TARGETS fuzz_${name})
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;COVER" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # What the target's coverage is given to, for `scripts/fuzz reach`: its DEPS and COVER, and
  # "*" when it has no COVER list (everything it links).
  set(listed "")
  foreach(dep IN LISTS A_DEPS A_COVER)
    if(dep MATCHES "^zc_")
      list(APPEND listed ${dep})
    endif()
  endforeach()
  if(DEFINED A_COVER OR "COVER" IN_LIST A_KEYWORDS_MISSING_VALUES)
    set_target_properties(fuzz_${name} PROPERTIES ZC_FUZZ_COVER_ONLY ON ZC_FUZZ_COVER "${A_COVER}")
  else()
    list(APPEND listed "*")
  endif()
  list(JOIN listed "\n" listed)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.cover "${listed}\n")
  add_dependencies(fuzz fuzz_${name})
endfunction()

# Sets `out` true the first time a project target (not an imported one) is named with the
# global list `visited`, and adds it there; false for anything else.
function(_zc_first_visit visited target out)
  set(${out} FALSE PARENT_SCOPE)
  get_property(done GLOBAL PROPERTY ${visited})
  if(target IN_LIST done OR NOT TARGET ${target})
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ${visited} ${target})
  get_target_property(imported ${target} IMPORTED)
  if(NOT imported)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Compiles one project library with libFuzzer's coverage (and gives it the precompiled header
# made with it). Generated code without checks (the schema's plain code) and the tests' helper
# libraries stay as they are.
function(_zc_fuzz_cover_library target)
  _zc_first_visit(_ZC_COVERED_LIBS ${target} first)
  if(NOT first)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(SHARED|STATIC|OBJECT|MODULE)_LIBRARY$")
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  string(FIND "${source_dir}/" "${PROJECT_SOURCE_DIR}/tests/" under_tests)
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(opts AND "-fsanitize=address,undefined" IN_LIST opts AND NOT under_tests EQUAL 0)
    target_compile_options(${target} PRIVATE ${ZC_SANITIZE_COVERAGE_OPTIONS})
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reuse STREQUAL "zc_pch_library")
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM zc_pch_library_coverage)
    endif()
  endif()
endfunction()

# Follows a library's links to every project library under it.
function(_zc_fuzz_coverage_walk target)
  _zc_first_visit(_ZC_WALKED ${target} first)
  if(NOT first)
    return()
  endif()
  _zc_fuzz_cover_library(${target})
  get_target_property(type ${target} TYPE)
  set(deps "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND deps ${direct})
    endif()
  endif()
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  if(iface)
    list(APPEND deps ${iface})
  endif()
  foreach(dep IN LISTS deps)
    # Generator expressions ($<LINK_ONLY:x>) and plain flags are skipped; targets are followed.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(TARGET ${dep})
      _zc_fuzz_coverage_walk(${dep})
    endif()
  endforeach()
endfunction()

# ZC_FUZZ_COVER_ALL: every target covers all it links, as if none had a COVER list
# (`scripts/fuzz reach` builds so, in a directory of its own, to see everything a target reaches).
option(ZC_FUZZ_COVER_ALL "libFuzzer's coverage in every library a fuzz target links" OFF)

# Called at the end of the top directory, when every target exists.
function(zc_fuzz_coverage)
  get_property(fuzz_targets GLOBAL PROPERTY ZC_FUZZ_TARGETS)
  set_property(GLOBAL PROPERTY _ZC_COVERED_LIBS "")
  set_property(GLOBAL PROPERTY _ZC_WALKED "")
  foreach(t IN LISTS fuzz_targets)
    get_target_property(direct ${t} LINK_LIBRARIES)
    get_target_property(only ${t} ZC_FUZZ_COVER_ONLY)
    if(only AND NOT ZC_FUZZ_COVER_ALL)
      get_target_property(cover ${t} ZC_FUZZ_COVER)
      set(how _zc_fuzz_cover_library)
    else()
      set(cover "")
      set(how _zc_fuzz_coverage_walk)
    endif()
    foreach(dep IN LISTS direct cover)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      cmake_language(CALL ${how} ${dep})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL zc_fuzz_coverage)
