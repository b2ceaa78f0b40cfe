/*
 * Checks product transaction records, writes them as JSON and reads them back, either alone or
 * nested in the legacy record. Decoding and checking are separate steps: the decoders settle
 * presence and type, and validate() then judges the values of a product state. Both public
 * decoders go through detail::decodeProductState, so a nested product is read by the same rules as
 * a standalone one. Writing checks nothing, so a state that validate() would refuse can still be
 * encoded.
 */
#include "policy_lifecycle/policy_product_transaction_state.hpp"

#include "policy_lifecycle/policy_lifecycle_json_decoding.hpp"
#include "policy_lifecycle/policy_platform_files.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::lifecycle {

using platform::json::Value;
namespace pv = policy::PolicyValidation;

namespace {

// Absence passes, but a value that is present gets the same test as a required digest, so
// malformed text is not taken for absence.
bool absentOrDigest(const std::optional<std::string>& value) { return !value || pv::isSHA256(*value); }

} // namespace

// Returns at the first failed check, so the error names one problem even when several exist. The
// id is not a field of the state, so the caller supplies it.
PolicyLifecycleResult<void> PolicyProductTransactionState::validate(std::string_view transactionID) const {
    if (!pv::isCanonicalUUID(transactionID)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("transaction id is not a canonical UUID"));
    }
    // Both fields default to 0, so a state whose staging identity was not filled in is refused
    // here.
    if (stagingDevice == 0 || stagingInode == 0) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("staging identity is zero"));
    }
    if (!pv::isSHA256(manifestSHA256) || !pv::isSHA256(candidateApplicationSHA256)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("product digest is malformed"));
    }
    if (!absentOrDigest(priorApplicationSHA256) || !absentOrDigest(candidateRuntimeSHA256) ||
        !absentOrDigest(priorRuntimeSHA256) || !absentOrDigest(lifecycleClientCDHash)) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("optional product digest is malformed"));
    }
    // An empty map passes like an absent one: it records that platform files take part but none
    // was installed at the start.
    if (priorPlatform) {
        for (const auto& [name, digest] : *priorPlatform) {
            if (!PolicyPlatformFiles::isKnown(name) || !pv::isSHA256(digest)) {
                return std::unexpected(PolicyLifecycleError::invalidJournal("a prior platform file is malformed"));
            }
        }
    }
    return {};
}

Value toJSON(const PolicyProductTransactionState& state) {
    Value object = Value::object();
    object["manifestSHA256"] = state.manifestSHA256;
    object["stagingDevice"] = state.stagingDevice;
    object["stagingInode"] = state.stagingInode;
    object["candidateApplicationSHA256"] = state.candidateApplicationSHA256;
    detail::putOptional(object, "priorApplicationSHA256", state.priorApplicationSHA256);
    object["legacyLifecycleOwner"] = state.legacyLifecycleOwner;
    detail::putOptional(object, "lifecycleClientCDHash", state.lifecycleClientCDHash);
    detail::putOptional(object, "candidateRuntimeSHA256", state.candidateRuntimeSHA256);
    detail::putOptional(object, "priorRuntimeSHA256", state.priorRuntimeSHA256);
    detail::putOptional(object, "createdRuntimeParent", state.createdRuntimeParent);
    // An empty map is still written, as an empty object, so that it stays distinct from an absent
    // one after decoding.
    if (state.priorPlatform) {
        Value files = Value::object();
        for (const auto& [name, digest] : *state.priorPlatform) {
            files[name] = digest;
        }
        object["priorPlatform"] = std::move(files);
    }
    return object;
}

Value toJSON(const PolicyLegacyProductState& state) {
    return Value{{"transactionID", state.transactionID},
                 {"directoryDevice", state.directoryDevice},
                 {"directoryInode", state.directoryInode},
                 {"product", toJSON(state.product)},
                 {"priorPolicySHA256", state.priorPolicySHA256},
                 {"priorPolicyMirrorSHA256", state.priorPolicyMirrorSHA256}};
}

// Fills the state without judging it: digests may be malformed and the identity may be zero until
// validate() runs. Reader failures do not show in the return type, so this has to run inside
// catchDecoding, as it does in both callers below.
PolicyProductTransactionState detail::decodeProductState(const Value& value, const std::string& path) {
    const policy::detail::ObjectReader reader(value, path);
    PolicyProductTransactionState state;
    state.manifestSHA256 = reader.string("manifestSHA256");
    state.stagingDevice = reader.integer<std::uint64_t>("stagingDevice");
    state.stagingInode = reader.integer<std::uint64_t>("stagingInode");
    state.candidateApplicationSHA256 = reader.string("candidateApplicationSHA256");
    state.priorApplicationSHA256 = reader.optionalString("priorApplicationSHA256");
    state.legacyLifecycleOwner = reader.boolean("legacyLifecycleOwner");
    state.lifecycleClientCDHash = reader.optionalString("lifecycleClientCDHash");
    state.candidateRuntimeSHA256 = reader.optionalString("candidateRuntimeSHA256");
    state.priorRuntimeSHA256 = reader.optionalString("priorRuntimeSHA256");
    state.createdRuntimeParent = optionalBoolean(reader, "createdRuntimeParent");
    if (const auto* files = reader.optional("priorPlatform")) {
        // Anything but an object of texts decodes to a value validate() refuses.
        std::map<std::string, std::string> digests;
        if (files->is_object()) {
            for (const auto& [name, digest] : files->items()) {
                digests[name] = digest.is_string() ? digest.get<std::string>() : std::string();
            }
        } else {
            digests[""] = "";
        }
        state.priorPlatform = std::move(digests);
    }
    return state;
}

std::expected<PolicyProductTransactionState, std::string> productStateFromJSON(const Value& value) {
    auto state = policy::detail::catchDecoding<PolicyProductTransactionState>(
        [&] { return detail::decodeProductState(value, ""); });
    // The caller gets the decoding error as text, so the result is unwrapped and rebuilt with the
    // other error type.
    if (!state) {
        return std::unexpected(state.error().description());
    }
    return std::move(*state);
}

// Settles types and presence only. The id, the directory identity and both policy digests come
// back unexamined, and the nested product still needs validate().
std::expected<PolicyLegacyProductState, std::string> legacyProductStateFromJSON(const Value& value) {
    auto state = policy::detail::catchDecoding<PolicyLegacyProductState>([&] {
        const policy::detail::ObjectReader reader(value, "");
        PolicyLegacyProductState legacy;
        legacy.transactionID = reader.string("transactionID");
        legacy.directoryDevice = reader.integer<std::uint64_t>("directoryDevice");
        legacy.directoryInode = reader.integer<std::uint64_t>("directoryInode");
        // The nested object's path is handed down so that a bad member is reported by its place
        // under "product", not as if it stood at the top.
        legacy.product = detail::decodeProductState(reader.required("product"), reader.pathOf("product"));
        legacy.priorPolicySHA256 = reader.string("priorPolicySHA256");
        legacy.priorPolicyMirrorSHA256 = reader.string("priorPolicyMirrorSHA256");
        return legacy;
    });
    if (!state) {
        return std::unexpected(state.error().description());
    }
    return std::move(*state);
}

} // namespace quenlith::lifecycle
