/*
 * Each read lets the decoder fetch the whole value under the key and only then applies the size
 * bounds, so a caller gets the complete value or none, never a shortened text or list.
 */
#include "policy_shared/protocol/policy_xpc_coding.hpp"

namespace quenlith::policy::PolicyXPCCoding {

std::optional<std::string> string(const platform::xpc::KeyedUnarchiver& coder, std::string_view key) {
    auto text = coder.decodeStringForKey(key);
    if (!text || text->size() > maximumStringBytes) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<std::string>> strings(const platform::xpc::KeyedUnarchiver& coder, std::string_view key) {
    auto texts = coder.decodeStringArrayForKey(key);
    if (!texts || texts->size() > maximumStringListElements) {
        return std::nullopt;
    }
    // One oversized element refuses the whole list: an element of 4096 bytes passes, one of 4097
    // leaves the caller without any.
    for (const auto& text : *texts) {
        if (text.size() > maximumStringListElementBytes) {
            return std::nullopt;
        }
    }
    return texts;
}

std::optional<std::vector<std::int64_t>> numbers(const platform::xpc::KeyedUnarchiver& coder, std::string_view key) {
    auto list = coder.decodeNumberArrayForKey(key);
    if (!list || list->size() > maximumNumberListElements) {
        return std::nullopt;
    }
    return list;
}

} // namespace quenlith::policy::PolicyXPCCoding
