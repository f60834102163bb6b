# SPDX-License-Identifier: Apache-2.0
# Warnings for our own targets only; third-party headers come in as system includes.
add_library(morvik_warnings INTERFACE)
target_compile_options(morvik_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough
  # GCC 12 reports false positives inside <stop_token> for std::jthread; -Wnull-dereference is left
  # out for the same reason: optimised builds report it inside Boost.Asio and libstdc++ headers.
  -Wno-maybe-uninitialized
  # GCC 12 at -O3 reports std::string assignment as an overlapping memcpy (a known false positive).
  -Wno-restrict)
if(MORVIK_WERROR)
  target_compile_options(morvik_warnings INTERFACE -Werror)
endif()
