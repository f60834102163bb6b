// SPDX-License-Identifier: Apache-2.0
#include "morvik/core/wiping_memory.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "morvik/testing/recording_memory.hpp"

namespace morvik::core {
namespace {

// The wiping resource itself, over a recording heap: a record decoded on it has the password in
// its blocks while it lives, and every block goes back to the heap wiped (with no piece of the
// password, and no byte left), after the record is dropped. What the program's own decoding leaves
// in the process's freed memory is the freed-memory suite's case (it replaces the allocation
// functions of its whole program).
TEST(WipingMemory, EveryBlockGoesBackWipedWhenTheRecordIsDropped) {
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
