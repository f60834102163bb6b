// SPDX-License-Identifier: Apache-2.0
// Boost.URL's compiled part for the Windows build, which takes the library from its headers.
#include <boost/url/src.hpp>
