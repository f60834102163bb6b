// What a signing frame leaves in freed memory. This suite replaces the global allocation functions
// with ones that look into every block given back for a chosen text, so it runs as an executable
// of its own.

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "morvik/core/secret.hpp"
#include "morvik/service/protocol.hpp"

namespace {

// The text looked for, and how many freed blocks still held it. Set only while no other thread of
// the test allocates.
char gNeedle[128];
std::size_t gNeedleSize = 0;
std::atomic<bool> gArmed{false};
std::atomic<int> gFreedWithNeedle{0};

void inspect(void* p) noexcept {
    if (p == nullptr || !gArmed.load(std::memory_order_relaxed)) return;
    if (::memmem(p, ::malloc_usable_size(p), gNeedle, gNeedleSize) != nullptr) ++gFreedWithNeedle;
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }

namespace morvik::service {
namespace {

// A signing frame with the key password goes through the loop's decoding; once the command has
// wiped the password it used (as the signing does), no block freed on the way held it.
TEST(FreedMemory, ASigningFrameLeavesNoCopyOfItsPassword) {
    const std::string password = "пароль-в-кадре-987654321";
    ASSERT_LT(password.size(), sizeof gNeedle);
    ::memcpy(gNeedle, password.data(), password.size());
    gNeedleSize = password.size();
    struct Case {
        const char* name;
        std::string document;
    };
    const Case cases[] = {
        {"a short frame", "aGVsbG8="},
        {"a long document: the decoder's working stack grows on the heap", std::string(256U << 10, 'A')},
        {"bytes that are not UTF-8: the frame is repaired before decoding", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        std::string frame = R"({"cmd":"get_signature","agent_cert_id":"1","doc":")" + c.document +
                            R"(","is_pass_used":true,"password":")" + password + R"("})";
        gFreedWithNeedle = 0;
        gArmed = true;
        bool decoded = false;
        {
            DecodedFrame f = DecodeFrame(frame);
            decoded = f.kind == DecodedFrame::Kind::command && f.request.Password == password;
            core::Wipe(f.request.Password);
        }
        core::Wipe(frame);
        gArmed = false;
        EXPECT_TRUE(decoded) << c.name;
        EXPECT_EQ(gFreedWithNeedle.load(), 0) << c.name;
    }
}

}  // namespace
}  // namespace morvik::service
