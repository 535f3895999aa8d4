# Third-party libraries, all from Debian packages (see scripts/deps/).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS system)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Boost.Asio and Beast are header-only; keep them out of widely included headers.
add_library(zc_boost INTERFACE)
target_link_libraries(zc_boost INTERFACE Boost::headers Boost::system Threads::Threads)
target_compile_definitions(zc_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# IANA time zones from the system database (date::date-tz) and RE2 (PkgConfig::RE2).
find_package(date CONFIG REQUIRED)
if(NOT TARGET PkgConfig::RE2)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
endif()
