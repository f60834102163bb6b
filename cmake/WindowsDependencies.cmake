# Dependencies of the Windows cross-build (cmake/toolchains/mingw-w64.cmake).
#
# Debian ships no mingw builds of fmt, spdlog, Boost or GoogleTest, but their header-only parts
# serve as they are. They come in through a private include folder that links only those folders
# of /usr/include, so that none of the build machine's C library headers can reach the Windows
# compiler. GoogleTest is built from Debian's sources (/usr/src/googletest).

set(MORVIK_HOST_INCLUDE "/usr/include" CACHE PATH "Where the build machine keeps the header-only libraries")
set(MORVIK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources to build for Windows")

set(_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_headers}")
foreach(_lib boost fmt spdlog)
  if(NOT IS_DIRECTORY "${MORVIK_HOST_INCLUDE}/${_lib}")
    message(FATAL_ERROR "${MORVIK_HOST_INCLUDE}/${_lib} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK "${MORVIK_HOST_INCLUDE}/${_lib}" "${_headers}/${_lib}" SYMBOLIC)
endforeach()

find_package(Threads REQUIRED)

# fmt as a header-only library, under the name the Linux build links.
add_library(morvik_fmt INTERFACE)
target_include_directories(morvik_fmt SYSTEM INTERFACE "${_headers}")
target_compile_definitions(morvik_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS morvik_fmt)

# GoogleTest and GoogleMock (GTest::gtest, GTest::gmock, GTest::gtest_main), built once per build
# folder; their own warnings are theirs.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
if(NOT IS_DIRECTORY "${MORVIK_GOOGLETEST_SOURCE}")
  message(FATAL_ERROR "${MORVIK_GOOGLETEST_SOURCE} is missing: run scripts/setup")
endif()
add_subdirectory("${MORVIK_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

# Windows programs link the C++ runtime statically, so that the .exe files run under Wine (and on a
# user's machine) without mingw's DLLs beside them.
add_link_options(-static)
