#pragma once
// Codec checks shared by the record tests: a value survives encode and decode, and what a
// refused decode says.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quilmet/ipc/records.hpp"

namespace quilmet::ipc::test {

template <class T>
std::string failure(const std::vector<std::uint8_t>& bytes) {
    auto r = decode_from_bytes<T>(bytes);
    return r ? "<decoded>" : r.error().message;
}

template <class T>
void expect_round_trip(const T& value) {
    const auto bytes = encode_to_bytes(value);
    EXPECT_EQ(bytes.size(), encoded_size(value));
    auto back = decode_from_bytes<T>(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == value);
}

}  // namespace quilmet::ipc::test
