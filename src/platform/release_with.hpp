// SPDX-License-Identifier: Apache-2.0
#pragma once

// Deleter for std::unique_ptr that hands the pointer to a C library's release function:
//   std::unique_ptr<BIO, ReleaseWith<BIO_free>> bio(BIO_new_file(...));

namespace morvik::platform {

template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* p) const {
        Release(p);
    }
};

}  // namespace morvik::platform
