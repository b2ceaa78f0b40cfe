/*
 * Writes and reads the keyed values of archived objects directly in a JSON tree. An archiver holds
 * only a pointer to one object's keys, and nested objects and array elements get archivers
 * pointing deeper into the same tree, so nothing is copied back when they are done. The unarchiver
 * borrows in the same way and checks the JSON kind on each read. Integers are read through
 * integerValue, and nested objects are opened only when detail::keysOfArchivedObject accepts the
 * class name.
 */
#include "platform/xpc/keyed_archiver.hpp"

#include <limits>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/archived_object_shape.hpp"

namespace quenlith::platform::xpc {
namespace {

using Value = json::Value;

std::optional<std::int64_t> integerValue(const Value& value) {
    // The unsigned test must come first, because is_number_integer is true for unsigned values
    // too. 9223372036854775808, one above the signed maximum, would otherwise turn negative; here
    // it gives no value. A floating-point number such as 3.0 gives none either.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

Value& member(Value& keys, std::string_view key) {
    // Creates the entry when the key is new and gives back the existing one otherwise, so encoding
    // a key twice keeps the last value.
    return keys[std::string(key)];
}

} // namespace

void KeyedArchiver::encodeString(std::string_view key, std::string_view text) {
    member(*keys_, key) = std::string(text);
}

void KeyedArchiver::encodeOptionalString(std::string_view key, const std::optional<std::string>& text) {
    if (text) {
        encodeString(key, *text);
    } else {
        encodeNullObject(key);
    }
}

void KeyedArchiver::encodeNullObject(std::string_view key) {
    member(*keys_, key) = nullptr;
}

void KeyedArchiver::encodeInt64(std::string_view key, std::int64_t value) {
    member(*keys_, key) = value;
}

void KeyedArchiver::encodeInteger(std::string_view key, std::int64_t value) {
    member(*keys_, key) = value;
}

void KeyedArchiver::encodeInt32(std::string_view key, std::int32_t value) {
    // Widened so that it is stored as the same integer kind as encodeInt64 writes; -1 stays -1.
    member(*keys_, key) = static_cast<std::int64_t>(value);
}

void KeyedArchiver::encodeBool(std::string_view key, bool value) {
    member(*keys_, key) = value;
}

void KeyedArchiver::encodeData(std::string_view key, std::span<const std::uint8_t> bytes) {
    // Stored as a binary value and not as an array of numbers, which decodeDataForKey would
    // refuse.
    member(*keys_, key) = Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void KeyedArchiver::encodeStringArray(std::string_view key, const std::vector<std::string>& texts) {
    Value array = Value::array();
    array.get_ref<Value::array_t&>().reserve(texts.size());
    for (const auto& text : texts) {
        array.push_back(text);
    }
    member(*keys_, key) = std::move(array);
}

void KeyedArchiver::encodeNumberArray(std::string_view key, const std::vector<std::int64_t>& numbers) {
    Value array = Value::array();
    array.get_ref<Value::array_t&>().reserve(numbers.size());
    for (const auto number : numbers) {
        array.push_back(number);
    }
    member(*keys_, key) = std::move(array);
}

KeyedArchiver KeyedArchiver::beginObject(std::string_view key, std::string_view className) {
    Value& slot = member(*keys_, key);
    slot = makeArchivedObject(className);
    // The nested archiver writes straight into the slot, so it must not be used after the same key
    // is encoded again or the tree is gone.
    return KeyedArchiver(slot[std::string(detail::kKeysMember)]);
}

Value& KeyedArchiver::beginArray(std::string_view key, std::size_t count) {
    Value& slot = member(*keys_, key);
    slot = Value::array();
    slot.get_ref<Value::array_t&>().reserve(count);
    // The reference stays good while other keys are added to the map, but not once this key is
    // written again.
    return slot;
}

KeyedArchiver KeyedArchiver::appendObject(Value& array, std::string_view className) {
    // The element's keys map lives on the heap behind the element, so growing the array later does
    // not move it; the reserve in beginArray avoids the regrowth anyway.
    array.push_back(makeArchivedObject(className));
    return KeyedArchiver(array.back()[std::string(detail::kKeysMember)]);
}

const Value* KeyedUnarchiver::valueForKey(std::string_view key) const {
    const auto found = keys_->find(key);
    // On a JSON value that is not an object, find gives end(), so each key then reads as missing.
    // The pointer is borrowed from the tree.
    return found == keys_->end() ? nullptr : &*found;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
    return valueForKey(key) != nullptr;
}

std::int64_t KeyedUnarchiver::decodeInt64ForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    // An absent key, another kind and an integer beyond the signed range all give 0;
    // decodeOptionalInt64ForKey tells these from a stored 0.
    return value ? integerValue(*value).value_or(0) : 0;
}

std::optional<std::int64_t> KeyedUnarchiver::decodeOptionalInt64ForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    return value ? integerValue(*value) : std::nullopt;
}

std::int64_t KeyedUnarchiver::decodeIntegerForKey(std::string_view key) const {
    return decodeInt64ForKey(key);
}

std::int32_t KeyedUnarchiver::decodeInt32ForKey(std::string_view key) const {
    const std::int64_t wide = decodeInt64ForKey(key);
    // 2147483648 is one above the 32-bit maximum and reads as 0, where a plain cast would give
    // -2147483648.
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
        return 0;
    }
    return static_cast<std::int32_t>(wide);
}

bool KeyedUnarchiver::decodeBoolForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    // Numbers are not taken for booleans: a stored 1 reads as false.
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> KeyedUnarchiver::decodeStringForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::vector<std::uint8_t>> KeyedUnarchiver::decodeDataForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    if (!value || !value->is_binary()) {
        return std::nullopt;
    }
    const auto& bytes = value->get_binary();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::string>> KeyedUnarchiver::decodeStringArrayForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const Value& element : *value) {
        if (!element.is_string()) {
            // One element of another kind refuses the whole array, so ["a", 1] gives no value and
            // not a shortened list. An empty array gives an empty vector, which differs from a
            // missing key.
            return std::nullopt;
        }
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

std::optional<std::vector<std::int64_t>> KeyedUnarchiver::decodeNumberArrayForKey(std::string_view key) const {
    const Value* value = valueForKey(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> numbers;
    numbers.reserve(value->size());
    for (const Value& element : *value) {
        // The same range rule as for single integers applies to each element, and one that fails
        // it refuses the array.
        const auto number = integerValue(element);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    return numbers;
}

std::optional<KeyedUnarchiver> KeyedUnarchiver::nestedObjectForKey(std::string_view key,
                                                                  std::string_view className) const {
    const Value* value = valueForKey(key);
    if (!value) {
        return std::nullopt;
    }
    const Value* keys = detail::keysOfArchivedObject(*value, className);
    if (!keys) {
        return std::nullopt;
    }
    // Only a view of the nested keys is made; the tree must outlive it just as for the outer
    // unarchiver.
    return KeyedUnarchiver(*keys);
}

std::optional<std::vector<KeyedUnarchiver>> KeyedUnarchiver::nestedObjectArrayForKey(
    std::string_view key, std::string_view className) const {
    const Value* value = valueForKey(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    std::vector<KeyedUnarchiver> elements;
    elements.reserve(value->size());
    for (const Value& element : *value) {
        const Value* keys = detail::keysOfArchivedObject(element, className);
        if (!keys) {
            // All or nothing, so a caller never gets fewer elements than the array holds.
            return std::nullopt;
        }
        elements.emplace_back(*keys);
    }
    return elements;
}

} // namespace quenlith::platform::xpc
