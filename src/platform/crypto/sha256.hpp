#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quenlith::platform::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// Whether `text` is a digest as sha256Hex writes it: exactly 64 lowercase hexadecimal characters.
bool isSHA256Hex(std::string_view text);

// Incremental hashing for files and streams.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    // A copy carries the state of the bytes hashed so far, so hashing can go on from there twice.
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quenlith::platform::crypto
