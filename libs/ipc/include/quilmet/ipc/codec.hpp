#pragma once
// The compact binary encoding of the agent socket: little-endian, variable-length integers,
// length-prefixed texts, one-byte option tags and variant indexes before enum fields. Values
// carry no names or type tags, so both peers must agree on every field order exactly.
//
// Every wire type has a pair of overloads in this namespace:
//
//     void encode(Writer& w, const T& value);          // never fails
//     DecodeStatus decode(Reader& r, T& out);          // stops at the first failure
//
// A Writer appends to a growing buffer in one pass; with a byte limit it stores what fits and only
// counts the rest, so a payload that is refused for its size costs no allocation for it.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "quilmet/runtime/result.hpp"

namespace quilmet::ipc {

enum class DecodeErrorKind : std::uint8_t {
    UnexpectedEof,  // input ended inside an item
    InvalidValue,   // a byte or value the rules reject
    InvalidUtf8,
    TrailingBytes,  // bytes left after the envelope
};

// A decode failure; `message` is the exact text peers and logs see.
struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::InvalidValue;
    std::string message;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using DecodeStatus = Result<void, DecodeError>;

// The failure texts, built in one place.
namespace decode_error {
DecodeError unexpected_eof();
DecodeError text_past_end();
DecodeError marker_u128();
DecodeError marker_reserved();
DecodeError invalid_u16(std::uint64_t value);
DecodeError invalid_u32(std::uint64_t value);
DecodeError invalid_bool(std::uint8_t byte);
DecodeError invalid_option_tag(std::uint8_t byte);
DecodeError invalid_variant_index(std::uint64_t index, std::uint32_t count);
DecodeError invalid_result_tag(std::uint64_t index);
DecodeError duration_overflow();
DecodeError trailing_bytes();
// A field validation of its own (colour text, brightness, thresholds, light ranges).
DecodeError invalid_field(std::string message);
}  // namespace decode_error

// A duration as it travels: seconds, then nanoseconds; normalised when read.
struct WireDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    friend bool operator==(const WireDuration&, const WireDuration&) = default;
};

// Reads values in place from one payload. The common cases are inline; failures and the rarer
// forms go out of line.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }

    DecodeStatus read_u8(std::uint8_t& out) {
        if (pos_ == data_.size()) return err(decode_error::unexpected_eof());
        out = data_[pos_++];
        return ok;
    }
    DecodeStatus read_bool(bool& out) {
        if (pos_ < data_.size() && data_[pos_] <= 1) {
            out = data_[pos_++] == 1;
            return ok;
        }
        return read_bool_slow(out);
    }
    // Any of the four forms, no width check.
    DecodeStatus read_varint(std::uint64_t& out) {
        if (pos_ < data_.size() && data_[pos_] < 251) {
            out = data_[pos_++];
            return ok;
        }
        return read_varint_slow(out);
    }
    DecodeStatus read_u16(std::uint16_t& out) {
        std::uint64_t v = 0;
        QUILMET_TRY_VOID(read_varint(v));
        if (v > std::numeric_limits<std::uint16_t>::max()) return err(decode_error::invalid_u16(v));
        out = static_cast<std::uint16_t>(v);
        return ok;
    }
    DecodeStatus read_u32(std::uint32_t& out) {
        std::uint64_t v = 0;
        QUILMET_TRY_VOID(read_varint(v));
        if (v > std::numeric_limits<std::uint32_t>::max()) return err(decode_error::invalid_u32(v));
        out = static_cast<std::uint32_t>(v);
        return ok;
    }
    DecodeStatus read_u64(std::uint64_t& out) { return read_varint(out); }
    DecodeStatus read_f32(float& out);
    DecodeStatus read_bytes(std::span<std::uint8_t> out);
    // A validated text that stays in the payload.
    DecodeStatus read_text_view(std::string_view& out);
    DecodeStatus read_text(std::string& out);
    // A variant index below `count`.
    DecodeStatus read_variant_index(std::uint32_t& out, std::uint32_t count) {
        if (pos_ < data_.size() && data_[pos_] < count && data_[pos_] < 251) {
            out = data_[pos_++];
            return ok;
        }
        return read_variant_index_slow(out, count);
    }
    // The tag of an ok-or-error result: false ok, true error.
    DecodeStatus read_result_tag(bool& is_error);
    // The one raw byte of an optional value.
    DecodeStatus read_option_tag(bool& present) {
        if (pos_ < data_.size() && data_[pos_] <= 1) {
            present = data_[pos_++] == 1;
            return ok;
        }
        return read_option_tag_slow(present);
    }
    DecodeStatus read_duration(WireDuration& out);
    // Fails when any byte is left.
    DecodeStatus finish() const;

private:
    DecodeStatus read_bool_slow(bool& out);
    DecodeStatus read_varint_slow(std::uint64_t& out);
    DecodeStatus read_variant_index_slow(std::uint32_t& out, std::uint32_t count);
    DecodeStatus read_option_tag_slow(bool& present);

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Appends encoded bytes to `out` in one pass. The buffer grows ahead of the writes and is cut back
// to the bytes written by finish() or the destructor, whichever comes first. Past `limit` bytes the
// writer only counts: size() tells the whole encoded size, and nothing past the limit is stored.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out, std::size_t limit = std::numeric_limits<std::size_t>::max())
        : out_(&out), start_(out.size()), limit_(limit) {}
    ~Writer() { finish(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Bytes encoded so far, stored or only counted.
    std::size_t size() const { return (finished_ ? kept_ : stored()) + counted_; }
    // Whether everything encoded so far is stored.
    bool within_limit() const { return counted_ == 0; }
    // Cuts the buffer to the stored bytes; returns size(). Nothing may be written afterwards.
    std::size_t finish();

    void write_u8(std::uint8_t value) {
        if (std::uint8_t* p = room(1)) *p = value;
    }
    void write_bool(bool value) { write_u8(value ? 1 : 0); }
    // Always the shortest form.
    void write_varint(std::uint64_t value) {
        if (value < 251) {
            write_u8(static_cast<std::uint8_t>(value));
            return;
        }
        write_wide_varint(value);
    }
    void write_f32(float value);
    void write_bytes(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        if (std::uint8_t* p = room(bytes.size())) std::memcpy(p, bytes.data(), bytes.size());
    }
    void write_text(std::string_view text) {
        write_varint(text.size());
        write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    void write_variant_index(std::uint32_t index) { write_varint(index); }
    void write_option_tag(bool present) { write_u8(present ? 1 : 0); }
    void write_duration(WireDuration value) {
        write_varint(value.secs);
        write_varint(value.nanos);
    }

    static std::size_t varint_size(std::uint64_t value);

private:
    std::size_t stored() const { return cur_ == nullptr ? 0 : static_cast<std::size_t>(cur_ - (out_->data() + start_)); }
    // Where `n` bytes go; null when they are only counted.
    std::uint8_t* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) >= n) {
            std::uint8_t* p = cur_;
            cur_ += n;
            return p;
        }
        return grow(n);
    }
    std::uint8_t* grow(std::size_t n);
    void write_wide_varint(std::uint64_t value);

    std::vector<std::uint8_t>* out_;
    std::size_t start_;
    std::size_t limit_;
    std::size_t counted_ = 0;
    std::size_t kept_ = 0;  // stored bytes, once finished
    bool finished_ = false;
    std::uint8_t* cur_ = nullptr;
    std::uint8_t* end_ = nullptr;
};

// How many elements a list may reserve before they arrive: 1 MiB worth.
inline constexpr std::size_t MAX_LIST_RESERVATION_BYTES = 1024 * 1024;

template <class T>
constexpr std::size_t list_reservation_cap() {
    return MAX_LIST_RESERVATION_BYTES / sizeof(T);
}

// The value a decoder starts from; specialise for types without a default constructor.
template <class T>
struct WireDefault {
    static T make() { return T{}; }
};

template <class T, class E>
struct WireDefault<Result<T, E>> {
    static Result<T, E> make() {
        if constexpr (std::is_void_v<T>) {
            return Result<T, E>{};
        } else {
            return Result<T, E>(WireDefault<T>::make());
        }
    }
};

// Unit enums whose wire form is their variant index: specialise with the variant count.
template <class E>
inline constexpr std::uint32_t enum_variant_count = 0;

template <class E>
concept WireUnitEnum = std::is_enum_v<E> && (enum_variant_count<E> > 0);

// --- primitives -----------------------------------------------------------------------------

inline void encode(Writer& w, std::uint8_t v) { w.write_u8(v); }
inline void encode(Writer& w, bool v) { w.write_bool(v); }
inline void encode(Writer& w, std::uint16_t v) { w.write_varint(v); }
inline void encode(Writer& w, std::uint32_t v) { w.write_varint(v); }
inline void encode(Writer& w, std::uint64_t v) { w.write_varint(v); }
inline void encode(Writer& w, float v) { w.write_f32(v); }
inline void encode(Writer& w, const std::string& v) { w.write_text(v); }
template <std::size_t N>
void encode(Writer& w, const std::array<std::uint8_t, N>& v) {
    w.write_bytes(v);
}
template <WireUnitEnum E>
void encode(Writer& w, E v) {
    w.write_variant_index(static_cast<std::uint32_t>(v));
}

inline DecodeStatus decode(Reader& r, std::uint8_t& v) { return r.read_u8(v); }
inline DecodeStatus decode(Reader& r, bool& v) { return r.read_bool(v); }
inline DecodeStatus decode(Reader& r, std::uint16_t& v) { return r.read_u16(v); }
inline DecodeStatus decode(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
inline DecodeStatus decode(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline DecodeStatus decode(Reader& r, float& v) { return r.read_f32(v); }
inline DecodeStatus decode(Reader& r, std::string& v) { return r.read_text(v); }
template <std::size_t N>
DecodeStatus decode(Reader& r, std::array<std::uint8_t, N>& v) {
    return r.read_bytes(v);
}
template <WireUnitEnum E>
DecodeStatus decode(Reader& r, E& v) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, enum_variant_count<E>));
    v = static_cast<E>(index);
    return ok;
}

// --- containers -----------------------------------------------------------------------------

template <class T>
void encode(Writer& w, const std::optional<T>& v) {
    w.write_option_tag(v.has_value());
    if (v) encode(w, *v);
}

template <class T>
void encode(Writer& w, const std::vector<T>& v) {
    w.write_varint(v.size());
    for (const auto& e : v) encode(w, e);
}

// Keys go out in the map's ascending order.
template <class K, class V>
void encode(Writer& w, const std::map<K, V>& v) {
    w.write_varint(v.size());
    for (const auto& [key, value] : v) {
        encode(w, key);
        encode(w, value);
    }
}

template <class T>
DecodeStatus decode(Reader& r, std::optional<T>& v) {
    bool present = false;
    QUILMET_TRY_VOID(r.read_option_tag(present));
    if (!present) {
        v.reset();
        return ok;
    }
    T value = WireDefault<T>::make();
    QUILMET_TRY_VOID(decode(r, value));
    v = std::move(value);
    return ok;
}

// The announced count reserves at most 1 MiB, and no more elements than bytes are left (each
// takes at least one); the list grows only as elements arrive.
template <class T>
DecodeStatus decode(Reader& r, std::vector<T>& v) {
    std::uint64_t count = 0;
    QUILMET_TRY_VOID(r.read_varint(count));
    v.clear();
    v.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>({count, list_reservation_cap<T>(), static_cast<std::uint64_t>(r.remaining())})));
    for (std::uint64_t i = 0; i < count; ++i) {
        // Decoded where it will stay.
        T& element = v.emplace_back(WireDefault<T>::make());
        if (auto s = decode(r, element); !s) {
            v.pop_back();
            return s;
        }
    }
    return ok;
}

// A key read a second time replaces the earlier entry.
template <class K, class V>
DecodeStatus decode(Reader& r, std::map<K, V>& v) {
    std::uint64_t count = 0;
    QUILMET_TRY_VOID(r.read_varint(count));
    v.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        K key{};
        QUILMET_TRY_VOID(decode(r, key));
        V value{};
        QUILMET_TRY_VOID(decode(r, value));
        v.insert_or_assign(std::move(key), std::move(value));
    }
    return ok;
}

// An ok-or-error result: index 0 then the ok value, index 1 then the error.
template <class T, class E>
void encode(Writer& w, const Result<T, E>& v) {
    w.write_variant_index(v.has_value() ? 0 : 1);
    if (!v.has_value()) {
        encode(w, v.error());
    } else if constexpr (!std::is_void_v<T>) {
        encode(w, v.value());
    }
}

template <class T, class E>
DecodeStatus decode(Reader& r, Result<T, E>& v) {
    bool is_error = false;
    QUILMET_TRY_VOID(r.read_result_tag(is_error));
    // Decoded in place; a failure leaves `v` half read, and the caller drops it.
    if (is_error) {
        if (v.has_value()) v = err(WireDefault<E>::make());
        return decode(r, v.error());
    }
    if constexpr (std::is_void_v<T>) {
        v = Result<void, E>{};
        return ok;
    } else {
        if (!v.has_value()) v = WireDefault<T>::make();
        return decode(r, v.value());
    }
}

// Makes `v` hold its alternative number `index`, default-constructed in place.
template <class Variant, std::size_t I = 0>
void emplace_alternative(Variant& v, std::size_t index) {
    if constexpr (I + 1 < std::variant_size_v<Variant>) {
        if (index != I) return emplace_alternative<Variant, I + 1>(v, index);
    }
    v.template emplace<I>();
}

// A variant holding its alternative number `index`, default-constructed.
template <class Variant, std::size_t I = 0>
Variant default_alternative_of(std::size_t index) {
    if constexpr (I + 1 < std::variant_size_v<Variant>) {
        if (index == I) return Variant(std::in_place_index<I>);
        return default_alternative_of<Variant, I + 1>(index);
    } else {
        return Variant(std::in_place_index<I>);
    }
}

// --- whole payloads -------------------------------------------------------------------------

// The exact encoded size of a value, counted without storing it.
template <class T>
std::size_t encoded_size(const T& value) {
    std::vector<std::uint8_t> none;
    Writer counter(none, 0);
    encode(counter, value);
    return counter.size();
}

// One pass into a buffer that grows as needed.
template <class T>
std::vector<std::uint8_t> encode_to_bytes(const T& value) {
    std::vector<std::uint8_t> out;
    {
        Writer w(out);
        encode(w, value);
    }
    return out;
}

// Decodes one value that must use the whole input.
template <class T>
Result<T, DecodeError> decode_from_bytes(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    // Decoded where it is returned from.
    Result<T, DecodeError> out(WireDefault<T>::make());
    if (auto s = decode(r, out.value()); !s) return err(std::move(s).error());
    if (auto s = r.finish(); !s) return err(std::move(s).error());
    return out;
}

}  // namespace quilmet::ipc

template <>
struct fmt::formatter<quilmet::ipc::DecodeError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::DecodeError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
