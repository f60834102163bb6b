# SPDX-License-Identifier: Apache-2.0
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
# In C++23 GCC 12 defines std::type_info::operator== inline in every object that compares types
# (shared_ptr, std::function), and mingw's static libstdc++ defines it once more: the copies are the
# same function, so the linker may keep either.
add_link_options(-Wl,--allow-multiple-definition)

# Boost.JSON and Boost.URL from their headers, each compiled once here, under the names the Linux
# build links. Boost.System is header-only.
add_library(morvik_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_json.cpp)
target_include_directories(morvik_boost_json SYSTEM PUBLIC "${_headers}")
target_compile_definitions(morvik_boost_json PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::json ALIAS morvik_boost_json)
add_library(morvik_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_url.cpp)
target_include_directories(morvik_boost_url SYSTEM PUBLIC "${_headers}")
target_compile_definitions(morvik_boost_url PUBLIC BOOST_ALL_NO_LIB)
add_library(Boost::url ALIAS morvik_boost_url)
add_library(morvik_boost_headers INTERFACE)
target_include_directories(morvik_boost_headers SYSTEM INTERFACE "${_headers}")
add_library(Boost::headers ALIAS morvik_boost_headers)

# spdlog as a header-only library over the header-only fmt (Debian's tweakme.h selects the
# external fmt).
add_library(morvik_spdlog INTERFACE)
target_link_libraries(morvik_spdlog INTERFACE morvik_fmt)
add_library(spdlog::spdlog ALIAS morvik_spdlog)

# libzip, built from Debian's source package once per build folder (about a minute) with Debian's
# mingw zlib, as a static library.
set(MORVIK_WINDOWS_LIBZIP "${CMAKE_BINARY_DIR}/deps/libzip" CACHE PATH "Where the Windows build of libzip is installed")
if(NOT EXISTS "${MORVIK_WINDOWS_LIBZIP}/lib/libzip.a")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-windows-libzip" "${MORVIK_WINDOWS_LIBZIP}"
    RESULT_VARIABLE _libzip_status)
  if(NOT _libzip_status EQUAL 0)
    message(FATAL_ERROR "libzip for Windows could not be built (scripts/build-windows-libzip)")
  endif()
endif()
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(libzip REQUIRED CONFIG PATHS "${MORVIK_WINDOWS_LIBZIP}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# The Linux dev service that the cases talking to a service dial on loopback (the secure WebSocket
# case, the console driven from outside); scripts/test-windows names the one a Linux build made.
set(MORVIK_DEV_SERVICE "${PROJECT_SOURCE_DIR}/build/debug/tools/dev-service/morvik-devservice"
  CACHE FILEPATH "The Linux dev service the Windows cases that need a service dial")
