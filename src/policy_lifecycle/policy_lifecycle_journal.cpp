/*
 * Holds the rules of a service transaction's journal: which field combinations are consistent,
 * what a later run does with an interrupted transaction, and how the record turns into bytes and
 * back. Reading goes from bytes through the JSON parser and journalFromJSON to validate(), and is
 * accepted only if canonical() then reproduces the same bytes. The recovery decision validates
 * first as well, so its phase tests can rely on a consistent journal. Writing does not validate:
 * toJSON and canonical() encode whatever the fields hold. The functions keep no state between
 * calls, and failures come back as values.
 */
#include "policy_lifecycle/policy_lifecycle_journal.hpp"

#include "platform/json/parse.hpp"
#include "policy_lifecycle/policy_lifecycle_json_decoding.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/domain/policy_json.hpp"
#include "policy_shared/domain/policy_validation.hpp"

namespace quenlith::lifecycle {

using platform::json::Value;
using Operation = PolicyLifecycleOperation;
using Phase = PolicyLifecyclePhase;
namespace pv = policy::PolicyValidation;

namespace {

PolicyLifecycleResult<void> invalid(std::string message) {
    return std::unexpected(PolicyLifecycleError::invalidJournal(std::move(message)));
}

// An absent uid counts as invalid, so this serves only where a uid is required; where one is
// forbidden, the callers test has_value() instead.
bool validControllerUID(const std::optional<std::uint32_t>& uid) {
    return uid && pv::validateControllerUID(*uid).has_value();
}

// How one operation's journal must look: which digest pairs are present, whether the proof and
// the enrolment uid are, and which phases it never reaches.
enum class Presence { present, absent, any };

// Half a pair satisfies neither present nor absent: with first true and second false both answer
// false, and only any accepts it.
bool matches(Presence rule, bool first, bool second) {
    switch (rule) {
    case Presence::present:
        return first && second;
    case Presence::absent:
        return !first && !second;
    case Presence::any:
        return true;
    }
    // Reached only by a value outside the enumerators; it is refused rather than let through.
    return false;
}

// Checks presence and phase only; validate() has already checked the form of the digests. The
// switch merely records how an operation departs from the defaults, and the tests below it apply
// the result to all operations alike.
PolicyLifecycleResult<void> validateShape(const PolicyLifecycleJournal& j) {
    const bool candidates[2] = {j.candidateDaemonSHA256.has_value(), j.candidatePlistSHA256.has_value()};
    const bool priors[2] = {j.priorDaemonSHA256.has_value(), j.priorPlistSHA256.has_value()};
    const bool policies[2] = {j.priorPolicySHA256.has_value(), j.priorPolicyMirrorSHA256.has_value()};
    // These defaults describe an update without a product half: both candidate digests, prior
    // digests free, no policy digests, no proof and no enrolment uid. A new operation without a
    // case of its own would be held to them.
    Presence candidateRule = Presence::present;
    Presence priorRule = Presence::any;
    Presence policyRule = Presence::absent;
    bool proof = false;
    bool enrollment = false;
    switch (j.operation) {
    case Operation::install:
        enrollment = true;
        break;
    case Operation::update:
        // With a product half, one, both or neither of the prior policy digests may be recorded;
        // without it, a single one is enough for refusal.
        policyRule = j.product ? Presence::any : Presence::absent;
        break;
    case Operation::corruptStateRepair:
        priorRule = Presence::present;
        policyRule = Presence::present;
        enrollment = true;
        break;
    case Operation::activeSameByteRepair:
        proof = true;
        break;
    // A removal installs nothing, so it may name no candidate, yet both prior policy digests are
    // required. The daemon and plist digests keep the default rule and may be missing.
    case Operation::remove:
        candidateRule = Presence::absent;
        policyRule = Presence::present;
        break;
    }
    if (!matches(candidateRule, candidates[0], candidates[1])) {
        return invalid("candidate digests do not fit the operation");
    }
    if (!matches(priorRule, priors[0], priors[1])) {
        return invalid("prior daemon and plist digests do not fit the operation");
    }
    if (!matches(policyRule, policies[0], policies[1])) {
        return invalid("prior policy digests do not fit the operation");
    }
    if (proof) {
        if (!j.activeRepairProof) {
            return invalid("active repair without a proof");
        }
        if (auto valid = j.activeRepairProof->validate(); !valid) {
            return valid;
        }
    } else if (j.activeRepairProof) {
        return invalid("a proof outside an active repair");
    }
    // Cuts both ways: an install or corrupt state repair needs a valid uid, while for the other
    // operations even a valid uid is refused.
    if (enrollment ? !validControllerUID(j.enrollmentControllerUID) : j.enrollmentControllerUID.has_value()) {
        return invalid("enrollment uid does not fit the operation");
    }
    const bool removal = j.operation == Operation::remove;
    // Keeps the phases of the two directions apart: a removal has no candidate to install or find
    // healthy, and the other operations never take a payload away.
    if (removal ? (j.phase == Phase::candidateInstalled || j.phase == Phase::candidateHealthy)
                : j.phase == Phase::payloadRemoved) {
        return invalid("phase does not fit the operation");
    }
    return {};
}

} // namespace

PolicyLifecycleResult<void> PolicyLifecycleJournal::validate() const {
    if (schema != 1 || !pv::isCanonicalUUID(transactionID)) {
        return invalid("schema or transaction id is invalid");
    }
    // Looks at form only. An absent digest passes here, and validateShape decides later whether it
    // may be absent.
    for (const auto* digest : {&candidateDaemonSHA256, &candidatePlistSHA256, &priorDaemonSHA256, &priorPlistSHA256,
                               &priorPolicySHA256, &priorPolicyMirrorSHA256}) {
        if (*digest && !pv::isSHA256(**digest)) {
            return invalid("a digest is malformed");
        }
    }
    // The scope is optional even for a removal: a remove journal without one is accepted, provided
    // it names no removal controller either.
    if (!removalScope) {
        if (removalControllerUID) {
            return invalid("a removal controller without a removal scope");
        }
    } else {
        if (operation != Operation::remove || *removalScope == policy::PolicyProductScope::productUpdate) {
            return invalid("removal scope does not fit the operation");
        }
        // A scope that takes the product away needs a valid controller uid; any other removal
        // scope must leave it out.
        if (policy::removesProduct(*removalScope) ? !validControllerUID(removalControllerUID)
                                                  : removalControllerUID.has_value()) {
            return invalid("removal controller does not fit the removal scope");
        }
    }
    if (product) {
        if (auto valid = product->validate(transactionID); !valid) {
            return valid;
        }
    }
    return validateShape(*this);
}

// The order of the tests matters, as the first match decides. An inconsistent journal gets an
// error and no action, so a caller cannot act on it by accident.
PolicyLifecycleResult<PolicyLifecycleRecoveryAction> PolicyLifecycleJournal::recoveryAction() const {
    if (auto valid = validate(); !valid) {
        return std::unexpected(valid.error());
    }
    using Action = PolicyLifecycleRecoveryAction;
    // Must come before the removal rule below, which would otherwise send a removal already rolled
    // back forward again.
    if (phase == Phase::rolledBack) {
        return Action::finishRollback;
    }
    if (operation == Operation::remove && phase != Phase::preparing && phase != Phase::rollingBack) {
        // A prepared removal holds its approval until it has finished: once prepared it only goes
        // forward, and never puts back what it already took away.
        return Action::finishForward;
    }
    // The product half moves the point of no return: at candidateHealthy an update with it is
    // rolled back, while the same update without it finishes forward.
    if (product) {
        return phase == Phase::cleaned || phase == Phase::committed ? Action::finishForward : Action::rollback;
    }
    switch (phase) {
    case Phase::committed:
    case Phase::candidateHealthy:
    case Phase::payloadRemoved:
        return Action::finishForward;
    default:
        return Action::rollback;
    }
}

// The keys must match those journalFromJSON reads. A field written here but not read there would
// be lost on decoding, and decodeCanonical would then refuse the journal because the bytes differ.
Value toJSON(const PolicyLifecycleJournal& j) {
    Value object = Value::object();
    object["schema"] = j.schema;
    object["transaction_id"] = j.transactionID;
    object["operation"] = policy::toString(j.operation);
    object["phase"] = policy::toString(j.phase);
    detail::putOptional(object, "candidate_daemon_sha256", j.candidateDaemonSHA256);
    detail::putOptional(object, "candidate_plist_sha256", j.candidatePlistSHA256);
    detail::putOptional(object, "prior_daemon_sha256", j.priorDaemonSHA256);
    detail::putOptional(object, "prior_plist_sha256", j.priorPlistSHA256);
    detail::putOptional(object, "prior_policy_sha256", j.priorPolicySHA256);
    detail::putOptional(object, "prior_policy_mirror_sha256", j.priorPolicyMirrorSHA256);
    if (j.activeRepairProof) {
        object["active_repair_proof"] = toJSON(*j.activeRepairProof);
    }
    detail::putOptional(object, "enrollment_controller_uid", j.enrollmentControllerUID);
    if (j.product) {
        object["product"] = toJSON(*j.product);
    }
    if (j.removalScope) {
        object["removal_scope"] = policy::toString(*j.removalScope);
    }
    detail::putOptional(object, "removal_controller_uid", j.removalControllerUID);
    return object;
}

// Checks keys and types but not the journal's rules, so a caller that needs a consistent journal
// must still run validate(). The reader's throws end at catchDecoding and leave here as a text.
std::expected<PolicyLifecycleJournal, std::string> journalFromJSON(const Value& value) {
    auto journal = policy::detail::catchDecoding<PolicyLifecycleJournal>([&] {
        const policy::detail::ObjectReader reader(value, "");
        PolicyLifecycleJournal j;
        j.schema = reader.integer<std::int64_t>("schema");
        j.transactionID = reader.string("transaction_id");
        j.operation = reader.enumeration<Operation>("operation");
        j.phase = reader.enumeration<Phase>("phase");
        j.candidateDaemonSHA256 = reader.optionalString("candidate_daemon_sha256");
        j.candidatePlistSHA256 = reader.optionalString("candidate_plist_sha256");
        j.priorDaemonSHA256 = reader.optionalString("prior_daemon_sha256");
        j.priorPlistSHA256 = reader.optionalString("prior_plist_sha256");
        j.priorPolicySHA256 = reader.optionalString("prior_policy_sha256");
        j.priorPolicyMirrorSHA256 = reader.optionalString("prior_policy_mirror_sha256");
        if (const Value* proof = reader.optional("active_repair_proof")) {
            const policy::detail::ObjectReader p(*proof, reader.pathOf("active_repair_proof"));
            // The values are filled in by position, so the order of these reads has to follow the
            // proof's own members.
            j.activeRepairProof = PolicyActiveRepairProof{p.string("session_id"), p.integer<std::int64_t>("session_revision"),
                                                          p.integer<std::uint64_t>("maximum_remaining_ms"),
                                                          p.string("immutable_policy_sha256")};
        }
        j.enrollmentControllerUID = reader.optionalInteger<std::uint32_t>("enrollment_controller_uid");
        if (const Value* product = reader.optional("product")) {
            j.product = detail::decodeProductState(*product, reader.pathOf("product"));
        }
        j.removalScope = reader.optionalEnumeration<policy::PolicyProductScope>("removal_scope");
        j.removalControllerUID = reader.optionalInteger<std::uint32_t>("removal_controller_uid");
        return j;
    });
    if (!journal) {
        return std::unexpected(journal.error().description());
    }
    return std::move(*journal);
}

// The limit applies to the encoded bytes: 65536 pass, 65537 do not. An error of the canonical
// writer is returned unchanged.
PolicyLifecycleResult<std::string> PolicyLifecycleJournal::canonical() const {
    auto bytes = PolicyProductTree::canonical(toJSON(*this));
    if (bytes && bytes->size() > maximumBytes) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal is longer than 65536 bytes"));
    }
    return bytes;
}

PolicyLifecycleResult<PolicyLifecycleJournal> PolicyLifecycleJournal::decodeCanonical(std::string_view bytes) {
    auto value = platform::json::parse(bytes);
    if (!value) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal is not JSON"));
    }
    auto journal = journalFromJSON(*value);
    if (!journal) {
        return std::unexpected(PolicyLifecycleError::invalidJournal(journal.error()));
    }
    if (auto valid = journal->validate(); !valid) {
        return std::unexpected(valid.error());
    }
    // Encoding again catches what decoding overlooks, such as an extra space after a colon or keys
    // in another order: the fields come out equal, but the bytes do not. A journal thus has one
    // accepted spelling.
    auto again = journal->canonical();
    if (!again || *again != bytes) {
        return std::unexpected(PolicyLifecycleError::invalidJournal("the journal is not in canonical form"));
    }
    return std::move(*journal);
}

// Works on a copy and leaves this journal as it is. The active repair proof and the enrolment uid
// are kept. Operations that require prior policy digests, remove and corruptStateRepair, no longer
// pass validate() in this form.
PolicyLifecycleJournal PolicyLifecycleJournal::legacy() const {
    PolicyLifecycleJournal j = *this;
    j.priorPolicySHA256.reset();
    j.priorPolicyMirrorSHA256.reset();
    j.product.reset();
    j.removalScope.reset();
    j.removalControllerUID.reset();
    return j;
}

// Sharing the journal's writer means that a change to the canonical form changes these digests
// too, so one recorded earlier would no longer match the same session.
PolicyLifecycleResult<std::string> immutablePolicySHA256(const policy::PolicyActiveSession& session) {
    auto bytes = PolicyProductTree::canonical(PolicyActiveRepairFingerprint::json(session));
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return PolicyProductTree::digest(*bytes);
}

} // namespace quenlith::lifecycle
