// SPDX-License-Identifier: Apache-2.0
// What a signing frame leaves in freed memory. This suite replaces the global allocation functions
// with ones that look into every block given back for a chosen text, so it runs as an executable
// of its own.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "morvik/core/secret.hpp"
#include "morvik/service/protocol.hpp"
#include "morvik/service/websocket.hpp"
#include "morvik/testing/secret_search.hpp"

namespace {

// The text looked for, and how many freed blocks still held a piece of it. Set only while no other thread of
// the test allocates.
char gNeedle[128];
std::size_t gNeedleSize = 0;
std::atomic<bool> gArmed{false};
std::atomic<int> gFreedWithNeedle{0};

void inspect(void* p) noexcept {
    if (p == nullptr || !gArmed.load(std::memory_order_relaxed)) return;
    const std::string_view block(static_cast<const char*>(p), ::malloc_usable_size(p));
    if (morvik::testing::HoldsPartOfSecret(block, std::string_view(gNeedle, gNeedleSize))) ++gFreedWithNeedle;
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
    const std::string longPassword = "пароль-в-кадре-987654321";
    struct Case {
        const char* name;
        std::string document;
        std::string password;
    };
    const Case cases[] = {
        {"a short frame", "aGVsbG8=", longPassword},
        {"a long document", std::string(256U << 10, 'A'), longPassword},
        // A string this short is kept inside its JSON value, and the values of an object wait in
        // the decoder's working stack until the object is whole: that stack held the password.
        {"a short password passes through the decoder's working stack", "aGVsbG8=", "Pw-1234"},
        {"bytes that are not UTF-8: the frame is repaired before decoding", "\xff\xfe", longPassword},
    };
    for (const auto& c : cases) {
        ASSERT_LT(c.password.size(), sizeof gNeedle);
        ::memcpy(gNeedle, c.password.data(), c.password.size());
        gNeedleSize = c.password.size();
        std::string frame = R"({"cmd":"get_signature","agent_cert_id":"1","doc":")" + c.document +
                            R"(","is_pass_used":true,"password":")" + c.password + R"("})";
        gFreedWithNeedle = 0;
        gArmed = true;
        bool decoded = false;
        {
            DecodedFrame f = DecodeFrame(frame);
            decoded = f.kind == DecodedFrame::Kind::command && f.request.Password == c.password;
            core::Wipe(f.request.Password);
        }
        core::Wipe(frame);
        gArmed = false;
        EXPECT_TRUE(decoded) << c.name;
        EXPECT_EQ(gFreedWithNeedle.load(), 0) << c.name;
    }
}

// A WebSocket server on loopback that upgrades one connection and sends prepared bytes: one text
// message cut into frames of `fragment` bytes, as servers that fragment long messages send it. The
// bytes are made before the test looks at freed memory, and live until the server is gone.
class FragmentingServer {
public:
    FragmentingServer(const std::string& message, std::size_t fragment) {
        for (std::size_t at = 0; at < message.size(); at += fragment) {
            const std::size_t n = std::min(fragment, message.size() - at);
            const bool last = at + n == message.size();
            frames_ += static_cast<char>((last ? 0x80 : 0x00) | (at == 0 ? 0x1 : 0x0));
            if (n < 126) {
                frames_ += static_cast<char>(n);
            } else {
                frames_ += static_cast<char>(126);
                frames_ += static_cast<char>(n >> 8);
                frames_ += static_cast<char>(n & 0xff);
            }
            frames_.append(message, at, n);
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        auto* raw = reinterpret_cast<sockaddr*>(&addr);
        if (::bind(listen_, raw, len) != 0 || ::listen(listen_, 1) != 0 || ::getsockname(listen_, raw, &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FragmentingServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        if (client_ >= 0) ::close(client_);
    }
    FragmentingServer(const FragmentingServer&) = delete;
    FragmentingServer& operator=(const FragmentingServer&) = delete;

    [[nodiscard]] std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/agent/"; }

private:
    void serve() {
        client_ = ::accept(listen_, nullptr, nullptr);
        if (client_ < 0) return;
        timeval bound{5, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string name = "Sec-WebSocket-Key: ";
        const auto at = request.find(name);
        if (at == std::string::npos) return;
        const std::string key =
            request.substr(at + name.size(), request.find("\r\n", at) - at - name.size()) +
            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
        unsigned char accept[64] = {};
        ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
        const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                              "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                  reinterpret_cast<const char*>(accept) + "\r\n\r\n";
        ::send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::send(client_, frames_.data(), frames_.size(), MSG_NOSIGNAL);
    }

    std::string frames_;
    int listen_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A long signing frame, read in many fragments, with the password near its start: the buffer it
// is read into grows many times, and no block it outgrew goes back to the heap with the password.
TEST(FreedMemory, AFrameReadInManyFragmentsLeavesNoCopyOfItsPassword) {
    const std::string password = "пароль-в-частях-123456789";
    ASSERT_LT(password.size(), sizeof gNeedle);
    ::memcpy(gNeedle, password.data(), password.size());
    gNeedleSize = password.size();
    const std::string message = R"({"cmd":"get_signature","password":")" + password + R"(","doc":")" +
                                std::string(512U << 10, 'A') + R"("})";
    FragmentingServer server(message, 4000);
    DialResult dial = DialWebSocket(server.Url(), WsDialOptions{});
    ASSERT_TRUE(dial.connection) << (dial.error ? dial.error->message() : "");
    gFreedWithNeedle = 0;
    gArmed = true;
    bool same = false;
    {
        auto read = dial.connection->Read();
        same = read && *read == message;
        if (read) core::Wipe(*read);
    }
    gArmed = false;
    dial.connection->Close();
    EXPECT_TRUE(same);
    EXPECT_EQ(gFreedWithNeedle.load(), 0);
}

}  // namespace
}  // namespace morvik::service
