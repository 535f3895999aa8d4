# The fuzzing build (ZC_FUZZ=ON): clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the project's code that the fuzz targets link. It lives in a
# build directory of its own (scripts/fuzz makes build-fuzz/); the g++ build never sees these
# flags. Only the fuzz targets and what they link are built (target `fuzz`).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZC_FUZZ needs clang (scripts/fuzz configures it)")
endif()
# -O1 and line tables only: a fraction of the compile time, and still stack traces with lines.
# Assertions stay on: they find faults too.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
# libstdc++ 12 offers std::expected only when the compiler announces C++20 concepts in full;
# clang 16 implements them (conditionally trivial special members included) but still
# announces the older value.
set(ZC_FUZZ_BASE_OPTIONS -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
# Coverage for libFuzzer and the checks; an undefined-behaviour report ends the run like a crash.
set(ZC_FUZZ_CHECK_OPTIONS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${ZC_FUZZ_BASE_OPTIONS} ${ZC_FUZZ_CHECK_OPTIONS})
add_link_options(-fsanitize=address,undefined)

# Generated code that only carries data (the protobuf schema) is compiled without coverage and
# checks: it costs most of the build and its parsing runs in the uninstrumented runtime anyway.
function(zc_fuzz_plain)
  foreach(t IN LISTS ARGN)
    set_property(TARGET ${t} PROPERTY COMPILE_OPTIONS ${ZC_FUZZ_BASE_OPTIONS})
  endforeach()
endfunction()

# zc_fuzz_target(NAME SOURCES ... [DEPS ...]) lands in build-fuzz/fuzz/NAME; the target `fuzz`
# builds them all.
add_custom_target(fuzz)
function(zc_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz fuzz_${name})
endfunction()
