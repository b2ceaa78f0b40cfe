/*
 * Decodes a launchd property list into a JobDefinition, one key at a time, and stops at the first
 * problem with a message naming it. Small helpers separate an absent key, which takes a default,
 * from one of the wrong type, which rejects the whole job. The program keys are checked together,
 * so a returned job has an absolute executable and at least one argument.
 */
#include "platform/launch/job_definition.hpp"

#include <algorithm>
#include <memory>

#include "platform/launch/domain_target.hpp"
#include "platform/plist/bounded_plist.hpp"

namespace quenlith::platform::launch {
namespace {

// Accepts a null node, so the result of a dictionary lookup can be passed in directly. The text is
// copied by its length, leaving the returned string independent of the property-list tree.
std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text, length);
}

// An optional text key: absent is fine, present must be a text.
std::expected<std::optional<std::string>, std::string> optionalString(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr) {
        return std::optional<std::string>{};
    }
    auto value = stringValue(node);
    if (!value) {
        return std::unexpected(std::string("\"") + key + "\" is not a string");
    }
    return value;
}

std::expected<std::int64_t, std::string> interval(plist_t dict, const char* key, std::int64_t fallback) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr) {
        return fallback;
    }
    if (plist_get_node_type(node) != PLIST_UINT) {
        return std::unexpected(std::string("\"") + key + "\" is not an integer");
    }
    // The limit is inclusive: 86400 passes and 86401 is refused. A stored -1 reads as
    // 18446744073709551615 and so fails the same comparison.
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    if (value > 86400) { // negative values arrive here too, as their two's complement
        return std::unexpected(std::string("\"") + key + "\" is out of range");
    }
    return static_cast<std::int64_t>(value);
}

} // namespace

std::vector<std::string> JobDefinition::arguments() const {
    // Besides covering a lone argv[0], this keeps `begin() + 1` from stepping past the end of an
    // empty vector.
    if (programArguments.size() <= 1) {
        return {};
    }
    return {programArguments.begin() + 1, programArguments.end()};
}

std::expected<JobDefinition, std::string> parseJobDefinition(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaximumDefinitionBytes) {
        return std::unexpected("property list is empty or too large");
    }
    const auto root = plist::readPropertyList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                              plist::PlistLimits{.maximumBytes = kMaximumDefinitionBytes});
    if (!root || plist_get_node_type(root->get()) != PLIST_DICT) {
        return std::unexpected("not a property-list dictionary");
    }
    // A borrowed pointer: the nodes looked up through it belong to the tree that `root` holds
    // until the function returns.
    plist_t raw = root->get();

    JobDefinition job;
    const auto label = stringValue(plist_dict_get_item(raw, "Label"));
    if (!label || !isValidLabel(*label)) {
        return std::unexpected("\"Label\" is missing or not a valid label");
    }
    job.label = *label;

    auto program = optionalString(raw, "Program");
    if (!program) {
        return std::unexpected(program.error());
    }
    job.program = *program;

    if (plist_t arguments = plist_dict_get_item(raw, "ProgramArguments")) {
        if (plist_get_node_type(arguments) != PLIST_ARRAY) {
            return std::unexpected("\"ProgramArguments\" is not an array");
        }
        for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
            auto argument = stringValue(plist_array_get_item(arguments, i));
            if (!argument) {
                return std::unexpected("\"ProgramArguments\" holds a value that is not a string");
            }
            job.programArguments.push_back(std::move(*argument));
        }
    }
    // Must come before executable() is called, which takes front() of the arguments when there is
    // no "Program"; on an empty vector that is undefined.
    if (!job.program && job.programArguments.empty()) {
        return std::unexpected("neither \"Program\" nor \"ProgramArguments\" names a program");
    }
    // Only the file to execute has to be absolute. With "Program" set to "/bin/a", a first
    // argument of plain "a" is accepted.
    if (!job.executable().starts_with("/")) {
        return std::unexpected("the program path is not absolute");
    }
    // Supplies argv[0] when only "Program" was given: "/bin/a" alone becomes the list {"/bin/a"},
    // for which arguments() returns nothing.
    if (job.programArguments.empty()) {
        job.programArguments.push_back(*job.program);
    }

    if (plist_t services = plist_dict_get_item(raw, "MachServices")) {
        if (plist_get_node_type(services) != PLIST_DICT) {
            return std::unexpected("\"MachServices\" is not a dictionary");
        }
        // Carries the message out of the callback, which can return only a bool. Still empty after
        // the walk, it means that no entry was refused.
        std::string refusal;
        plist::forEachItem(services, [&](const std::string& name, plist_t value) {
            if (!isValidLabel(name)) {
                refusal = "service name \"" + name + "\" is not valid";
                return false;
            }
            if (plist_get_node_type(value) != PLIST_BOOLEAN) {
                refusal = "service \"" + name + "\" is not mapped to a boolean";
                return false;
            }
            uint8_t advertised = 0;
            plist_get_bool_val(value, &advertised);
            // An entry mapped to false has its name and type checked like the others but creates
            // no service.
            if (advertised != 0) {
                job.machServices.push_back(name);
            }
            return true;
        });
        if (!refusal.empty()) {
            return std::unexpected(refusal);
        }
        // Sorting makes the result independent of the order in the dictionary, so definitions that
        // differ only in that order compare equal.
        std::sort(job.machServices.begin(), job.machServices.end());
    }

    // Pairs each key with the member it fills; an absent key leaves that member empty.
    for (auto [key, field] : {std::pair{"UserName", &job.userName}, std::pair{"GroupName", &job.groupName}}) {
        auto value = optionalString(raw, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        *field = *value;
    }
    // The fallbacks here and below equal the struct's initial values. An explicit 0 is kept as 0
    // and not replaced by the default.
    auto throttle = interval(raw, "ThrottleInterval", 10);
    if (!throttle) {
        return std::unexpected(throttle.error());
    }
    job.throttleInterval = *throttle;
    auto exitTimeOut = interval(raw, "ExitTimeOut", 20);
    if (!exitTimeOut) {
        return std::unexpected(exitTimeOut.error());
    }
    job.exitTimeOut = *exitTimeOut;
    return job;
}

} // namespace quenlith::platform::launch
