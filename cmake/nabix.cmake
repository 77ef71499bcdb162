# Shared build settings and helpers for every package.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

# Our warnings; third-party headers are included as system headers.
# -Wrestrict: g++ 12 reports false overlaps inside std::string at -O2.
set(NABIX_WARNINGS -Wall -Wextra -Wno-missing-field-initializers $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# -DNABIX_SANITIZE=address,undefined: every C and C++ target is compiled and
# linked with those sanitizers (`make test SANITIZE=...` builds so in its own
# folder). Any report ends the process, so a test that meets one fails.
set(NABIX_SANITIZE "" CACHE STRING "Sanitizers for every target, as -fsanitize= takes them")
if(NABIX_SANITIZE)
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=${NABIX_SANITIZE};-fno-sanitize-recover=all;-fno-omit-frame-pointer>")
  add_link_options(-fsanitize=${NABIX_SANITIZE})
endif()

# -DNABIX_FUZZ=ON (clang only): the harnesses of tests/fuzz link libFuzzer,
# and every target carries its coverage instrumentation. Without it the
# harnesses are plain programs that replay their corpus.
option(NABIX_FUZZ "Build the fuzz harnesses with libFuzzer (needs clang)" OFF)
if(NABIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NABIX_FUZZ needs clang (libFuzzer); found ${CMAKE_CXX_COMPILER_ID}")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>")
endif()

# nabix_library(NAME SOURCES ... [DEPS ...])
# A static library of one package. Include paths are rooted at the source tree,
# so headers are included as "internal/<package>/<file>.h".
function(nabix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${NABIX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# nabix_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest executable, registered with CTest test by test.
function(nabix_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${NABIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NABIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Third-party libraries, found once for every package. Link the imported
# targets: PkgConfig::<NAME>, OpenSSL::SSL/Crypto, date::date-tz, Boost::headers.
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(XCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)

# The server's allocator: a page is built of hundreds of small blocks and
# one large buffer on whichever I/O thread read it, and glibc's malloc spent
# a sixth of an uncached page's CPU time on them; on jemalloc's per-thread
# caches the server answers 10-15% more such pages. Link NABIX_ALLOCATOR
# into the executables that serve pages or time them as served (nabix,
# theme_bench); not under sanitizers, which bring their own allocator.
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
if(NABIX_SANITIZE)
  set(NABIX_ALLOCATOR "")
else()
  set(NABIX_ALLOCATOR PkgConfig::JEMALLOC)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
