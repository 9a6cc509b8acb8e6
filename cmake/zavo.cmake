# One library per folder: every .cpp of the folder (not of tests/) is compiled in.
# Helpers keep the per-folder CMakeLists short and free of source lists.
function(zavo_library name)
  cmake_parse_arguments(Z "" "VERSION" "DIRS;LINKS;PRIVATE_LINKS" ${ARGN})
  if(NOT Z_DIRS)
    set(Z_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(d ${Z_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  # The library's export macro: <Name> gets <name>_api.h (lower case) defining <NAME>_API (upper
  # case). Mark with it what other libraries, the programs, Basic's native calls and the tests use:
  # classes (class NAME_API TName), globals (extern NAME_API T g_x;) and free functions.
  string(TOLOWER ${name} lower)
  string(TOUPPER ${name} upper)
  string(MAKE_C_IDENTIFIER ${upper} upper)
  set(api ${CMAKE_BINARY_DIR}/include/${name})
  file(CONFIGURE OUTPUT ${api}/${lower}_api.h CONTENT "// The export macro of library ${name} (made by zavo_library).
#pragma once
#define ${upper}_API __attribute__((visibility(\"default\")))
" @ONLY)
  target_include_directories(${name} PUBLIC ${api})
  target_link_libraries(${name} PUBLIC ${Z_LINKS} PRIVATE ${Z_PRIVATE_LINKS})
  target_compile_definitions(${name} PRIVATE ZAVO_MODULE_NAME="${name}")
  zavo_module_version(${name} ${Z_VERSION})
endfunction()

# Gives a library or program its four-part version (the project's unless given), which the
# module registers while it loads (platform/module.h).
function(zavo_module_version target)
  set(v ${ARGN})
  if(NOT v)
    set(v ${PROJECT_VERSION})
  endif()
  string(REPLACE "." ";" parts "${v}")
  list(APPEND parts 0 0 0 0)
  list(GET parts 0 v1)
  list(GET parts 1 v2)
  list(GET parts 2 v3)
  list(GET parts 3 v4)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "// The module's version, fixed at build time.
#include \"platform/module.h\"

namespace {
const ZavoModuleVersion zavoModuleVersion(@v1@, @v2@, @v3@, @v4@, __DATE__);
}
" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# One test executable per target from tests/*.cpp; each test runs in its own process
# on a fresh station root.
set(ZAVO_TEST_TMP "$ENV{TMPDIR}")
if(NOT ZAVO_TEST_TMP)
  set(ZAVO_TEST_TMP "/tmp")
endif()
function(zavo_tests target)
  cmake_parse_arguments(Z "" "" "LINKS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe ${target}Tests)
  add_executable(${exe} ${srcs} ${Z_EXTRA_SOURCES})
  target_link_libraries(${exe} PRIVATE ${target} ${Z_LINKS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZAVO_ROOT=${ZAVO_TEST_TMP}/zavo-test-XXXXXX"
               TIMEOUT 300)
endfunction()
