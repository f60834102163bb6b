// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/wiping_memory.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "morvik/testing/recording_memory.hpp"

namespace morvik::core {
namespace {

// A decoded record on wiping memory: the password is in the blocks while the record lives, and no
// block goes back to the heap with it, or with anything else, after the record is dropped. The
// long document makes the parser's own stack grow on the heap as well.
TEST(WipingMemory, DecodedTextLeavesNothingInFreedBlocks) {
    const std::string password = "Пароль-от-ключа-1234567890";
    for (const std::size_t documentBytes : {std::size_t{8}, std::size_t{256} << 10}) {
        testing::RecordingMemory heap(password);
        WipingMemoryResource wiping(&heap);
        {
            boost::system::error_code ec;
            const std::string frame = R"({"cmd":"get_signature","doc":")" + std::string(documentBytes, 'A') +
                                      R"(","pass":")" + password + R"("})";
            boost::json::value record = ParseOnWipingMemory(frame, ec, {}, wiping);
            ASSERT_FALSE(ec) << ec.message();
            ASSERT_EQ(record.at("pass").as_string(), password);
        }
        EXPECT_GT(heap.Allocated(), 0U) << documentBytes;
        EXPECT_EQ(heap.FreedWithSecret(), 0U) << documentBytes;
        EXPECT_EQ(heap.FreedUnwiped(), 0U) << documentBytes;
    }
}

}  // namespace
}  // namespace morvik::core
