// SPDX-License-Identifier: Apache-2.0
#pragma once

// Memory for decoded text that may hold a secret (a page call with the key password, a service
// frame with "pass"): every block is overwritten before it goes back to the upstream resource, so
// the freed heap keeps no copy.

#include <cstddef>
#include <string_view>

#include <boost/json/memory_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

namespace morvik::core {

class WipingMemoryResource final : public boost::json::memory_resource {
public:
    // Blocks come from upstream (the global heap when null).
    explicit WipingMemoryResource(boost::json::memory_resource* upstream = nullptr) noexcept;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& other) const noexcept override;

    boost::json::memory_resource* upstream_;
};

// The process's one instance, for decoders that do not pass their own.
WipingMemoryResource& WipingMemory() noexcept;

// Decodes JSON text with every block on the wiping memory: the value's and also the parser's
// working stack, where a long text is assembled before it becomes a string of the value.
boost::json::value ParseOnWipingMemory(std::string_view text, boost::system::error_code& ec,
                                       const boost::json::parse_options& options = {},
                                       WipingMemoryResource& memory = WipingMemory());

}  // namespace morvik::core
