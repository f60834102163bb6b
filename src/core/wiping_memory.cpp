// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/wiping_memory.hpp"

#include <new>

#include <boost/json/parser.hpp>

#include "morvik/platform/memory_wipe.hpp"

namespace morvik::core {

WipingMemoryResource::WipingMemoryResource(boost::json::memory_resource* upstream) noexcept : upstream_(upstream) {}

namespace {

// The plain allocation functions serve every alignment up to the default; the aligned ones only
// what needs more (and a block goes back through the form it came from).
bool overAligned(std::size_t alignment) {
    return alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
}

}  // namespace

void* WipingMemoryResource::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (upstream_ != nullptr) return upstream_->allocate(bytes, alignment);
    if (overAligned(alignment)) return ::operator new(bytes, std::align_val_t(alignment));
    return ::operator new(bytes);
}

void WipingMemoryResource::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    // Must come before the block is released: afterwards the memory belongs to the allocator.
    platform::WipeMemory(p, bytes);
    if (upstream_ != nullptr) {
        upstream_->deallocate(p, bytes, alignment);
    } else if (overAligned(alignment)) {
        ::operator delete(p, bytes, std::align_val_t(alignment));
    } else {
        ::operator delete(p, bytes);
    }
}

bool WipingMemoryResource::do_is_equal(const boost::json::memory_resource& other) const noexcept {
    // Equal means the same object, since two resources may have different upstreams.
    return this == &other;
}

WipingMemoryResource& WipingMemory() noexcept {
    static WipingMemoryResource memory;
    return memory;
}

boost::json::value ParseOnWipingMemory(std::string_view text, boost::system::error_code& ec,
                                       const boost::json::parse_options& options, WipingMemoryResource& memory) {
    boost::json::parser parser(boost::json::storage_ptr(&memory), options);
    // The constructor's resource serves the parser's temporary storage; the one given to reset()
    // serves the finished value. The value does not own it, so memory must outlive the value.
    parser.reset(boost::json::storage_ptr(&memory));
    parser.write(text.data(), text.size(), ec);
    // The text "null" gives the same value, so callers must test ec.
    if (ec) return nullptr;
    return parser.release();
}

}  // namespace morvik::core
