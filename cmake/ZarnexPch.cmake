# Precompiled headers for the checking build: the standard library and fmt, which nearly every
# source parses (a fifth to a quarter of a typical file's compile time), are parsed once for all
# libraries and once for all test programs, and each source loads the result. A precompiled header
# holds the flags it was made with, so there are two: one made like the sources of a library
# (position-independent code, every check) and one like the sources of a test (position-
# independent executable, AddressSanitizer alone, GoogleTest besides). Targets with other flags
# (C sources, the generated schema's plain code) take none.
#
# What the headers hold is no licence to leave out an include: every source still includes what it
# uses, and the g++ build, which has no precompiled headers, keeps it honest.
option(ZC_PCH "Precompiled headers in the checking build" ON)
set(ZC_PCH_STD_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <thread> <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
if(ZC_PCH)
  set(_zc_pch_source ${PROJECT_BINARY_DIR}/zc_pch.cpp)
  file(WRITE ${_zc_pch_source} "// The precompiled headers' own translation unit.\n")
  add_library(zc_pch_library OBJECT ${_zc_pch_source})
  target_link_libraries(zc_pch_library PRIVATE fmt::fmt)
  target_compile_options(zc_pch_library PRIVATE ${ZC_WARNINGS})
  target_precompile_headers(zc_pch_library PRIVATE ${ZC_PCH_STD_HEADERS})
  # Without the time of its making inside, a header made again from the same sources is the same
  # file, and ccache can tell (scripts/lib/common.sh sets the sloppiness ccache needs for it).
  target_compile_options(zc_pch_library PRIVATE -Xclang -fno-pch-timestamp)

  # The same for the libraries that fuzz targets run, which carry libFuzzer's coverage.
  add_library(zc_pch_library_coverage OBJECT ${_zc_pch_source})
  target_link_libraries(zc_pch_library_coverage PRIVATE fmt::fmt)
  target_compile_options(zc_pch_library_coverage PRIVATE ${ZC_WARNINGS}
                         ${ZC_SANITIZE_COVERAGE_OPTIONS} -Xclang -fno-pch-timestamp)
  target_precompile_headers(zc_pch_library_coverage PRIVATE ${ZC_PCH_STD_HEADERS})

  add_library(zc_pch_test OBJECT ${_zc_pch_source})
  set_target_properties(zc_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(zc_pch_test PRIVATE fmt::fmt GTest::gtest GTest::gmock)
  set_property(TARGET zc_pch_test PROPERTY COMPILE_OPTIONS ${ZC_SANITIZE_BASE_OPTIONS} ${ZC_SANITIZE_TEST_OPTIONS} -fPIE)
  target_compile_options(zc_pch_test PRIVATE -Xclang -fno-pch-timestamp)
  target_precompile_headers(zc_pch_test PRIVATE ${ZC_PCH_STD_HEADERS} <regex> <sstream> <fstream>
                            <gtest/gtest.h> <gmock/gmock.h>)
endif()

# zc_pch_reuse(TARGET library|test): the target's C++ sources load the precompiled header of
# their kind.
function(zc_pch_reuse target kind)
  if(TARGET zc_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM zc_pch_${kind})
  endif()
endfunction()
