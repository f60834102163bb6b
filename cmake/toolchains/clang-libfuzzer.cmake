# SPDX-License-Identifier: Apache-2.0
# Clang 16 with libFuzzer, ASan and UBSan, for the coverage-guided fuzz targets (the "fuzz" preset).
# The code is compiled with coverage only (-fsanitize=fuzzer-no-link); each fuzz target links
# libFuzzer's main itself (tests/fuzz). The rest of the build is GCC's: libstdc++ 12, and GCC's
# libbacktrace for stack traces.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# libbacktrace's header sits in GCC's own include folder, which clang does not search; it is
# searched last here, so that clang's own compiler headers still win.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)

set(sanitizers "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
# libstdc++ 12 offers std::expected only where concepts are at the C++20 level, which clang 16
# implements but announces as 201907; and clang, unlike GCC, needs sized deallocation asked for.
# Warnings that GCC knows and clang does not are GCC's business (-Werror is off in this preset).
set(CMAKE_CXX_FLAGS_INIT "-O1 ${sanitizers} -fsized-deallocation -U__cpp_concepts -D__cpp_concepts=202002L -idirafter ${gcc_include} -Wno-unknown-warning-option")
set(CMAKE_C_FLAGS_INIT "-O1 ${sanitizers} -idirafter ${gcc_include}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fsanitize=address,undefined")
