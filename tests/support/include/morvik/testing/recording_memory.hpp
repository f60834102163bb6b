// SPDX-License-Identifier: Apache-2.0
#pragma once

// A memory resource for tests of secret wiping: it hands out heap blocks and, when one comes back,
// records whether it still held any piece of a given text (see HoldsPartOfSecret) and whether it was overwritten to zeros.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include <boost/json/memory_resource.hpp>

#include "morvik/testing/secret_search.hpp"

namespace morvik::testing {

class RecordingMemory final : public boost::json::memory_resource {
public:
    explicit RecordingMemory(std::string secret) : secret_(std::move(secret)) {}

    [[nodiscard]] std::size_t Allocated() const {
        std::lock_guard lock(mu_);
        return allocated_;
    }
    // Blocks given back that still held a piece of the secret.
    [[nodiscard]] std::size_t FreedWithSecret() const {
        std::lock_guard lock(mu_);
        return freedWithSecret_;
    }
    // Blocks given back with any byte not overwritten.
    [[nodiscard]] std::size_t FreedUnwiped() const {
        std::lock_guard lock(mu_);
        return freedUnwiped_;
    }

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        std::lock_guard lock(mu_);
        ++allocated_;
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(alignment));
        return ::operator new(bytes);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        {
            std::lock_guard lock(mu_);
            const std::string_view block(static_cast<const char*>(p), bytes);
            if (HoldsPartOfSecret(block, secret_)) ++freedWithSecret_;
            if (std::any_of(block.begin(), block.end(), [](char c) { return c != 0; })) ++freedUnwiped_;
        }
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(p, bytes, std::align_val_t(alignment));
        } else {
            ::operator delete(p, bytes);
        }
    }
    [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }

    const std::string secret_;
    mutable std::mutex mu_;
    std::size_t allocated_ = 0;
    std::size_t freedWithSecret_ = 0;
    std::size_t freedUnwiped_ = 0;
};

}  // namespace morvik::testing
