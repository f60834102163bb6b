# SPDX-License-Identifier: Apache-2.0
# Cross-build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads flavour, which has
# std::thread, std::jthread and std::stop_token). The programs run under Wine on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVIK_MINGW_PREFIX}-windres)
set(CMAKE_ASM_COMPILER ${MORVIK_MINGW_PREFIX}-gcc-posix)

# Only the mingw tree is searched for libraries and headers; the build machine's own are never
# taken (header-only libraries come in through a private include folder, see Dependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${MORVIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# std::stop_callback's destructor waits for a callback running on another thread through a binary
# semaphore. Without futexes, GCC 12's libstdc++ builds that semaphore on its atomic-wait pool of
# condition variables, which can miss the wake-up: a receiver whose stop arrived at the moment it
# was leaving then waits for ever (seen under Wine, and the same code runs on Windows). With this
# macro the semaphore is the system's (sem_t of winpthreads, a Windows semaphore). It changes the
# layout of std::counting_semaphore, so every object of the build is compiled with it.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# Tests run under Wine: CTest starts each .exe through it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
