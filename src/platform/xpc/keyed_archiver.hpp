#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quenlith::platform::xpc {

class KeyedArchiver;
class KeyedUnarchiver;

// A class that travels in a keyed archive: it names itself by its runtime class name, writes its
// keys into an archiver and is rebuilt from an unarchiver (no value when the archive does not hold
// a complete instance). Decoding admits an archived object only when its class name equals the
// requested class's name exactly: neither a subclass nor a base class stands in for it.
template <class T>
concept Archivable = requires(const T& object, KeyedArchiver& archiver, const KeyedUnarchiver& unarchiver) {
    { T::className } -> std::convertible_to<std::string_view>;
    requires T::supportsSecureCoding;
    object.encode(archiver);
    { T::decode(unarchiver) } -> std::same_as<std::optional<T>>;
};

// Writes the keyed values of one archived object. Every value kind of the archive has its own
// operation; integers of every width travel as one signed 64-bit integer kind.
class KeyedArchiver {
public:
    // Writes into `keys`, which must be a JSON object (the "keys" member of an archived object).
    explicit KeyedArchiver(nlohmann::json& keys) : keys_(&keys) {}

    void encodeString(std::string_view key, std::string_view text);
    // The text, or a null object when absent: the key is written either way.
    void encodeOptionalString(std::string_view key, const std::optional<std::string>& text);
    void encodeNullObject(std::string_view key);
    void encodeInt64(std::string_view key, std::int64_t value);
    // The platform-width integer, 64 bits wide here.
    void encodeInteger(std::string_view key, std::int64_t value);
    void encodeInt32(std::string_view key, std::int32_t value);
    void encodeBool(std::string_view key, bool value);
    void encodeData(std::string_view key, std::span<const std::uint8_t> bytes);
    void encodeStringArray(std::string_view key, const std::vector<std::string>& texts);
    void encodeNumberArray(std::string_view key, const std::vector<std::int64_t>& numbers);

    template <Archivable T>
    void encodeObject(std::string_view key, const T& object) {
        KeyedArchiver nested = beginObject(key, T::className);
        object.encode(nested);
    }

    template <Archivable T>
    void encodeObjectArray(std::string_view key, const std::vector<T>& objects) {
        nlohmann::json& array = beginArray(key, objects.size());
        for (const T& object : objects) {
            KeyedArchiver element = appendObject(array, T::className);
            object.encode(element);
        }
    }

private:
    KeyedArchiver beginObject(std::string_view key, std::string_view className);
    nlohmann::json& beginArray(std::string_view key, std::size_t count);
    static KeyedArchiver appendObject(nlohmann::json& array, std::string_view className);

    nlohmann::json* keys_;
};

// Reads the keyed values of one archived object. Reads never fail loudly: a missing key, or a value
// of another kind than the read asks for, gives 0, false or no value.
class KeyedUnarchiver {
public:
    // Reads from `keys`, the "keys" member of an archived object; it must outlive the unarchiver.
    explicit KeyedUnarchiver(const nlohmann::json& keys) : keys_(&keys) {}

    // True when the key is present, whatever it holds (a null object included).
    bool containsValueForKey(std::string_view key) const;

    // 0 when the key is absent or holds no integer.
    std::int64_t decodeInt64ForKey(std::string_view key) const;
    // The integer, or no value when the key is absent or holds no integer (where 0 is a value of its own).
    std::optional<std::int64_t> decodeOptionalInt64ForKey(std::string_view key) const;
    std::int64_t decodeIntegerForKey(std::string_view key) const;
    // 0 also when the integer does not fit 32 signed bits (a wider value is never truncated).
    std::int32_t decodeInt32ForKey(std::string_view key) const;
    // false when the key is absent or holds no boolean.
    bool decodeBoolForKey(std::string_view key) const;

    // A text object; no value when absent, null or of another kind.
    std::optional<std::string> decodeStringForKey(std::string_view key) const;
    // A data object (byte string).
    std::optional<std::vector<std::uint8_t>> decodeDataForKey(std::string_view key) const;
    // An array whose every element is a text object.
    std::optional<std::vector<std::string>> decodeStringArrayForKey(std::string_view key) const;
    // An array whose every element is a number (integer) object.
    std::optional<std::vector<std::int64_t>> decodeNumberArrayForKey(std::string_view key) const;

    // The nested archived object under `key` when it is of exactly `className`.
    std::optional<KeyedUnarchiver> nestedObjectForKey(std::string_view key, std::string_view className) const;
    // The elements of an array under `key` when every element is an archived object of exactly
    // `className`.
    std::optional<std::vector<KeyedUnarchiver>> nestedObjectArrayForKey(std::string_view key,
                                                                         std::string_view className) const;

    template <Archivable T>
    std::optional<T> decodeObjectOfClass(std::string_view key) const {
        const auto nested = nestedObjectForKey(key, T::className);
        if (!nested) {
            return std::nullopt;
        }
        return T::decode(*nested);
    }

private:
    const nlohmann::json* valueForKey(std::string_view key) const;

    const nlohmann::json* keys_;
};

} // namespace quenlith::platform::xpc
