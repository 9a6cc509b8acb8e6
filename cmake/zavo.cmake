# One library per folder: every .cpp of the folder (not of tests/) is compiled in.
# Helpers keep the per-folder CMakeLists short and free of source lists.
#
# Library boundaries are the build's, not a convention:
# - the source tree is on no include path. Each library publishes a tree of its own under
#   <build>/include/<Name>/ that holds links to its public headers (the *.h of its folders, under
#   their paths in the source tree, so "base/values/value.h" stays "base/values/value.h"), and its
#   export header;
#   its internal headers (the folders' internal/ subfolders) are linked into <build>/include/<Name>-internal/,
#   which only the library and its own tests see;
# - a target sees the public headers of the libraries it links (and of theirs, for the headers
#   that include them), but links only what it names: a call into a library it does not link
#   fails at link time (shared libraries link with --no-undefined);
# - symbols are hidden unless marked with the library's export macro: <Name> gets <name>_api.h
#   (lower case) defining <NAME>_API (upper case), e.g. "platform_api.h" and PLATFORM_API;
# - the link graph of the deliverables is checked against cmake/deliverables.graph by the tests.

set(ZAVO_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
# Links made by this configuration; the others are removed at its end (a header that went).
set_property(GLOBAL PROPERTY ZAVO_HEADER_LINKS "")
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)

# --no-undefined, except where the sanitizer runtime is left for the program to bring (clang does
# not link it into shared libraries).
set(ZAVO_NO_UNDEFINED ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (ZAVO_SANITIZE OR ZAVO_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize"))
  set(ZAVO_NO_UNDEFINED OFF)
endif()

# Links each header into a tree, under its path relative to the source tree. A link that is
# already right stays untouched, so that a new configuration rebuilds nothing.
function(_zavo_link_headers tree)
  foreach(h ${ARGN})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
    set(link ${tree}/${rel})
    set_property(GLOBAL APPEND PROPERTY ZAVO_HEADER_LINKS ${link})
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} old)
      if(old STREQUAL h)
        continue()
      endif()
      file(REMOVE ${link})
    endif()
    get_filename_component(dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${h} ${link} SYMBOLIC)
  endforeach()
endfunction()

function(_zavo_prune_header_links)
  get_property(keep GLOBAL PROPERTY ZAVO_HEADER_LINKS)
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${ZAVO_INCLUDE_ROOT}/*)
  foreach(f ${present})
    if(IS_SYMLINK ${f} AND NOT f IN_LIST keep)
      file(REMOVE ${f})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zavo_prune_header_links)

function(_zavo_headers out dir)
  file(GLOB h CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc ${dir}/*.inl)
  set(${out} ${h} PARENT_SCOPE)
endfunction()

# Shared test helpers: testsupport/ and every tests/*.h of a library's tests (added by zavo_tests),
# for every test executable.
add_library(TestSupport INTERFACE)
target_include_directories(TestSupport INTERFACE ${ZAVO_INCLUDE_ROOT}/TestSupport)
_zavo_headers(_ts ${PROJECT_SOURCE_DIR}/testsupport)
_zavo_link_headers(${ZAVO_INCLUDE_ROOT}/TestSupport ${_ts})

function(zavo_library name)
  cmake_parse_arguments(Z "" "VERSION" "DIRS;LINKS;PRIVATE_LINKS" ${ARGN})
  if(NOT Z_DIRS)
    set(Z_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  set(pub)
  set(priv)
  foreach(d ${Z_DIRS})
    get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/internal/*.cpp)
    list(APPEND srcs ${s})
    _zavo_headers(h ${d})
    list(APPEND pub ${h})
    _zavo_headers(h ${d}/internal)
    list(APPEND priv ${h})
  endforeach()
  add_library(${name} SHARED ${srcs})

  set(tree ${ZAVO_INCLUDE_ROOT}/${name})
  _zavo_link_headers(${tree} ${pub})
  _zavo_link_headers(${tree}-internal ${priv})
  string(TOLOWER ${name} lower)
  string(TOUPPER ${name} upper)
  string(MAKE_C_IDENTIFIER ${upper} upper)
  file(CONFIGURE OUTPUT ${tree}/${lower}_api.h CONTENT "// The export macro of library ${name} (made by zavo_library): symbols are hidden unless
// marked. Mark with ${upper}_API what other libraries, the programs, Basic's native calls and the
// tests use: classes (class ${upper}_API TName), globals (extern ${upper}_API T g_x;) and free
// functions.
#pragma once
#define ${upper}_API __attribute__((visibility(\"default\")))
" @ONLY)
  target_include_directories(${name} PUBLIC ${tree} PRIVATE ${tree}-internal)
  set_target_properties(${name} PROPERTIES ZAVO_LIBRARY ON ZAVO_LINKS "${Z_LINKS}")

  # Libraries named in LINKS are linked, and their headers (with those their headers include)
  # passed on; anything else (Threads::Threads, dl) is linked and passed on as before.
  set(links ${Z_LINKS})
  if(NOT name STREQUAL "Platform")
    list(APPEND links Platform)
    list(REMOVE_DUPLICATES links)
  endif()
  foreach(l ${links})
    if(l MATCHES "::" OR NOT l MATCHES "^[A-Za-z][A-Za-z0-9_]*$" OR l STREQUAL "dl")
      target_link_libraries(${name} PUBLIC ${l})
    else()
      target_link_libraries(${name} PRIVATE ${l})
      target_include_directories(${name} PUBLIC $<TARGET_PROPERTY:${l},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${Z_PRIVATE_LINKS})
  if(ZAVO_NO_UNDEFINED)
    target_link_options(${name} PRIVATE LINKER:--no-undefined)
  endif()
  target_compile_definitions(${name} PRIVATE ZAVO_MODULE_NAME="${name}")
  zavo_module_version(${name} ${Z_VERSION})
  set_property(GLOBAL APPEND PROPERTY ZAVO_LIBRARIES ${name})
endfunction()

# Gives a library or program its four-part version (the project's unless given), which the
# module registers while it loads (platform/files/module.h).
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
#include \"platform/files/module.h\"

namespace {
// Registered before the module's other globals, so that their constructors see the version.
const ZavoModuleVersion zavoModuleVersion __attribute__((init_priority(101)))(@v1@, @v2@, @v3@, @v4@, __DATE__);
}
" @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# One test executable per target from tests/*.cpp; each test runs in its own process
# on a fresh station root, within TIMEOUT seconds (300 unless given), also when the executable
# is run by hand (testsupport/main.cpp). The tests see their library's internal headers; the
# tests/*.h of every library are shared with all tests (as "<folder>/tests/<name>.h").
set(ZAVO_TEST_TMP "$ENV{TMPDIR}")
if(NOT ZAVO_TEST_TMP)
  set(ZAVO_TEST_TMP "/tmp")
endif()
option(ZAVO_TEST_PCH "Test programs compile with a precompiled header of the test framework" ON)
set(ZAVO_TEST_PCH_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <fstream>
    <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)

# clang takes the precompiled header through the driver's -include, which finds <header>.pch
# beside the header, and not, as CMake has it, through -Xclang options: the compiler cache hashes
# the header's absolute path after -Xclang as it stands, so a test source never hit in another
# clone's build folder; the driver's -include it rewrites below the base folder.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

# What the tests' precompiled header is made of, for the compiler cache (see zavo_tests).
find_file(ZAVO_GTEST_HEADER gtest/gtest.h)
if(ZAVO_GTEST_HEADER)
  file(SHA256 ${ZAVO_GTEST_HEADER} _gtest_sum)
endif()
string(SHA256 ZAVO_TEST_PCH_SUM "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${ZAVO_TEST_PCH_HEADERS} ${_gtest_sum} ${CMAKE_CXX_FLAGS} ${ZAVO_TEST_FLAGS}")

function(zavo_tests target)
  cmake_parse_arguments(Z "" "TIMEOUT" "LINKS;EXTRA_SOURCES" ${ARGN})
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  _zavo_headers(helpers ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  _zavo_link_headers(${ZAVO_INCLUDE_ROOT}/TestSupport ${helpers})
  if(NOT srcs)
    return()
  endif()
  set(exe ${target}Tests)
  get_target_property(own ${target} ZAVO_LINKS)
  if(NOT own)
    set(own)
  endif()
  add_executable(${exe} ${srcs} ${Z_EXTRA_SOURCES} ${PROJECT_SOURCE_DIR}/testsupport/main.cpp)
  target_link_libraries(${exe} PRIVATE ${target} ${own} Platform ${Z_LINKS} TestSupport
                        GTest::gtest Threads::Threads)
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ZAVO_INCLUDE_ROOT}/${target}-internal)
  if(ZAVO_TEST_FLAGS)
    separate_arguments(_test_flags UNIX_COMMAND "${ZAVO_TEST_FLAGS}")
    target_compile_options(${exe} PRIVATE ${_test_flags})
  endif()
  # The test framework and the standard headers the tests share are more than half of a test
  # source's compile time: with clang each test program reads them once, precompiled (20 MB a
  # program). gcc's precompiled header is five times that, which filled the compiler cache and
  # cost more than it saved, so gcc builds compile the headers in each source.
  if(ZAVO_TEST_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${exe} PRIVATE ${ZAVO_TEST_PCH_HEADERS})
    # clang's precompiled header holds its time and the build folder's path, so the cache would
    # never hit in another clone: it hashes this summary of what the header is made of instead
    # (the cache's external checksum).
    target_compile_options(${exe} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${exe}.dir/cmake_pch.hxx.pch.sum
         "${ZAVO_TEST_PCH_SUM}\n")
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZAVO_ROOT=${ZAVO_TEST_TMP}/zavo-test-XXXXXX"
               TIMEOUT ${Z_TIMEOUT})
endfunction()

# The link graph: at the end of the configuration, every library made by zavo_library and every
# deliverable of cmake/deliverables.graph that exists as a target is written with the libraries it
# links to <build>/linkgraph.txt; the test LinkGraph compares it with the graph.
set(ZAVO_GRAPH ${PROJECT_SOURCE_DIR}/cmake/deliverables.graph)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZAVO_GRAPH})
function(_zavo_write_link_graph)
  get_property(libs GLOBAL PROPERTY ZAVO_LIBRARIES)
  file(STRINGS ${ZAVO_GRAPH} lines REGEX "^[A-Za-z0-9_]+:")
  set(known ${libs})
  foreach(line ${lines})
    string(REGEX REPLACE ":.*" "" n "${line}")
    list(APPEND known ${n})
  endforeach()
  list(REMOVE_DUPLICATES known)
  set(out "")
  foreach(t ${known})
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(deps ${t} LINK_LIBRARIES)
    set(edges)
    foreach(d ${deps})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(d IN_LIST known)
        list(APPEND edges ${d})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES edges)
    list(JOIN edges " " edges)
    string(APPEND out "${t}: ${edges}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/linkgraph.txt "${out}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _zavo_write_link_graph)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME LinkGraph
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/linkgraph.py
                   ${ZAVO_GRAPH} ${CMAKE_BINARY_DIR}/linkgraph.txt)
  # The check itself: one edge more than the build has (a library linking one the graph does not
  # give it) must fail it.
  add_test(NAME LinkGraphRejectsExtraEdge
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/linkgraph.py
                   ${ZAVO_GRAPH} ${CMAKE_BINARY_DIR}/linkgraph.txt --add-edge Utils:Station)
  set_tests_properties(LinkGraphRejectsExtraEdge PROPERTIES
                       PASS_REGULAR_EXPRESSION "Utils -> Station: not in the graph of deliverables")
  # Sockets only through the platform: no station library or program imports the host's socket
  # calls (one that did would take a platform handle for a descriptor); the platform does.
  add_test(NAME HostSockets
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/hostsockets.py $<TARGET_FILE_DIR:Platform>)
  add_test(NAME HostSocketsFindsThePlatformsOwn
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/hostsockets.py $<TARGET_FILE_DIR:Platform>
                   --also $<TARGET_FILE:Platform>)
  set_tests_properties(HostSocketsFindsThePlatformsOwn PROPERTIES
                       PASS_REGULAR_EXPRESSION "libPlatform.so: calls the host's .*send")
endif()

# A program: the folder's main.cpp makes the executable; every other .cpp of the folders (and of
# their internal/ folders) goes into a static library <name>Core that the program links, so that
# the program's classes can be tested (zavo_tests(<name>Core)). Headers are published as for a
# library, under <build>/include/<name>Core/. The program lands in bin/ with the libraries and gets
# its version like a library. LINKS are the libraries the program may link (the deliverables'
# graph checks the program's edges).
function(zavo_program name)
  cmake_parse_arguments(Z "" "VERSION" "DIRS;LINKS;PRIVATE_LINKS" ${ARGN})
  if(NOT Z_DIRS)
    set(Z_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(core ${name}Core)
  set(srcs)
  set(mains)
  set(pub)
  set(priv)
  foreach(d ${Z_DIRS})
    get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/internal/*.cpp)
    foreach(f ${s})
      get_filename_component(n ${f} NAME)
      if(n STREQUAL "main.cpp")
        list(APPEND mains ${f})
      else()
        list(APPEND srcs ${f})
      endif()
    endforeach()
    _zavo_headers(h ${d})
    list(APPEND pub ${h})
    _zavo_headers(h ${d}/internal)
    list(APPEND priv ${h})
  endforeach()
  if(NOT mains)
    message(FATAL_ERROR "zavo_program(${name}): no main.cpp")
  endif()

  set(links ${Z_LINKS})
  list(APPEND links Platform)
  list(REMOVE_DUPLICATES links)

  add_library(${core} STATIC ${srcs})
  set(tree ${ZAVO_INCLUDE_ROOT}/${core})
  _zavo_link_headers(${tree} ${pub})
  _zavo_link_headers(${tree}-internal ${priv})
  target_include_directories(${core} PUBLIC ${tree} PRIVATE ${tree}-internal)
  target_link_libraries(${core} PUBLIC ${links} PRIVATE ${Z_PRIVATE_LINKS})
  target_compile_definitions(${core} PRIVATE ZAVO_MODULE_NAME="${name}")
  set_target_properties(${core} PROPERTIES ZAVO_LINKS "")

  add_executable(${name} ${mains})
  target_include_directories(${name} PRIVATE ${tree}-internal)
  target_link_libraries(${name} PRIVATE ${core} ${links} ${Z_PRIVATE_LINKS})
  target_compile_definitions(${name} PRIVATE ZAVO_MODULE_NAME="${name}")
  zavo_module_version(${name} ${Z_VERSION})
endfunction()
