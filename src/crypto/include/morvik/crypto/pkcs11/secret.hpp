#pragma once

#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace morvik::crypto::pkcs11 {

// The one copy of a PIN that token code keeps: wiped when it goes, never copied.
class SecretBuffer {
public:
    explicit SecretBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
    ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    [[nodiscard]] unsigned char* data() { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace morvik::crypto::pkcs11
