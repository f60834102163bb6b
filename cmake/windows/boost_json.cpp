// SPDX-License-Identifier: Apache-2.0
// Boost.JSON's compiled part for the Windows build, which takes the library from its headers.
#include <boost/json/src.hpp>
