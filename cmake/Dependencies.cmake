# SPDX-License-Identifier: Apache-2.0
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# PKCS#11: the standard header and the path of p11-kit's proxy module (every registered module).
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
pkg_get_variable(P11KIT_PROXY_MODULE p11-kit-1 proxy_module)
# Where p11-kit finds a module named without a folder, and the folders of its module registrations.
pkg_get_variable(P11KIT_MODULE_PATH p11-kit-1 p11_module_path)
pkg_get_variable(P11KIT_MODULE_CONFIGS p11-kit-1 p11_module_configs)
pkg_get_variable(P11KIT_SYSCONFDIR p11-kit-1 sysconfdir)
