// Guardian's request table: for each request, who may ask it, what it needs held, how often it may be
// asked, what its fields must be, and the operation that serves it. Read in groups of who asks.
#include <map>
#include <string_view>

#include "policy_identity/policy_installed_code.hpp"
#include "policy_identity/policy_product_locations.hpp"
#include "policy_shared/domain/policy_validation.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policyd/service/policy_connection_handler_row.hpp"

namespace quenlith::policyd {

namespace {
namespace S = policy::PolicyXPCSelectors;
} // namespace

// Each function builds one group of rows, keyed by selector. A row joins a rule, the handler
// method that serves the request and a check of its fields, where `{}` stands for no check. A
// check may also yield a converted value, which the method then receives as admitted fields
// instead of parsing the request again. A rule names only what differs from the defaults of
// PolicyRequestRule, so changing a default changes the rows that leave that field out.
struct PolicyConnectionHandler::TableRows {
    using Rows = std::map<std::string_view, TableEntry>;
    using Handler = PolicyConnectionHandler;
    using Role = PolicyPeerRole;
    using C = PolicyRequestCategory;
    using St = PolicyStanding;
    using N = PolicyRequestNeed;
    using Code = policy::PolicyResultCode;

    // Who asks.
    static constexpr PolicyPeerRoles everyone{Role::controller, Role::engine, Role::updateHelper,
                                              Role::lifecycleClient, Role::bridgeHost};
    // Differs from `everyone` by the bridge host alone. That role can therefore reach only the
    // greeting and the two checks in userPeers().
    static constexpr PolicyPeerRoles product{Role::controller, Role::engine, Role::updateHelper,
                                             Role::lifecycleClient};
    // Holds the engine as well as the application, for requests either may make. Use `application`
    // where the engine must be kept out.
    static constexpr PolicyPeerRoles controllers{Role::controller, Role::engine};
    static constexpr PolicyPeerRoles application{Role::controller};
    static constexpr PolicyPeerRoles engine{Role::engine};
    static constexpr PolicyPeerRoles updateHelper{Role::updateHelper};
    static constexpr PolicyPeerRoles lifecycle{Role::lifecycleClient};
    // Leaves out the lifecycle clients but takes in the bridge host, the reverse of `product`.
    static constexpr PolicyPeerRoles userPrograms{Role::controller, Role::engine, Role::updateHelper,
                                                  Role::bridgeHost};
    // These identifiers tell apart programs that share the lifecycle role. A row that names none
    // of them is not narrowed this way.
    static constexpr std::string_view guardian = "com.quenlith.policyd";
    static constexpr std::string_view productLifecycle = "com.quenlith.product-lifecycle";

    // A field check that proves nothing beyond that `holds`.
    static std::expected<std::monostate, Code> unless(bool holds, Code code) {
        // Despite how the name reads, a true condition is the success: the code comes back unless
        // it holds.
        if (!holds) {
            return std::unexpected(code);
        }
        return std::monostate{};
    }

    // The request's own ID is a canonical UUID, else `code`.
    template <class Request>
    static PolicyFieldCheck<Request> canonicalID(Code code) {
        // The code is captured by value, because the table keeps the check long after this
        // function has returned.
        return [code](const Request& request) {
            return unless(policy::PolicyValidation::isCanonicalUUID(request.requestID()), code);
        };
    }

    // Anyone may greet; the retired requests only say that they are.
    static Rows open() {
        using namespace policy;
        // These rows carry no field check. The greeting judges its own fields, so that a mismatch
        // is answered with a full hello rather than a bare code, and the other two methods read
        // nothing from the request.
        return {
            {S::negotiate, openRow({.roles = everyone, .standing = St::anyone}, &Handler::negotiate)},
            {S::arm, openRow({.roles = product, .standing = St::anyone}, &Handler::refuseRetiredArm)},
            {S::reportBrowserHealth, openRow({.roles = product, .standing = St::anyone}, &Handler::reportBrowserHealth)},
        };
    }

    // What any greeted program of the product may read.
    static Rows reads() {
        using Status = policy::PolicyStatusRequestV1;
        // A malformed ID is answered here as an unauthorized peer, not as an invalid request the
        // way userPeers() does it. Both reads fall in the same rate category, so a client that
        // polls both must reckon with one limit.
        const auto unauthorized = Code::unauthorizedPeer;
        return {
            {S::status, tableRow({.roles = product, .rate = C::status}, &Handler::status,
                                 canonicalID<Status>(unauthorized))},
            {S::healthSnapshot, tableRow({.roles = product, .rate = C::status}, &Handler::healthSnapshot,
                                         canonicalID<Status>(unauthorized))},
        };
    }

    // The controller of record, through its application and its agent: the session.
    static Rows session() {
        using namespace policy;
        const auto unauthorized = Code::unauthorizedPeer;
        // The size is bounded before Handler::begin passes the entries on to the runtime. A list
        // of exactly maximumBeginEntries passes, and so does an empty one.
        const PolicyFieldCheck<PolicyBeginRequestV2> beginFields = [](const PolicyBeginRequestV2& request) {
            return unless(request.entries().size() <= maximumBeginEntries, Code::unauthorizedPeer);
        };
        // The lowest sequence that passes is 1. The digest is tested for its form only; whether it
        // belongs to the current policy is not decided here, and both values go on to the runtime
        // with the connection's ID.
        const PolicyFieldCheck<PolicyBrowserHealthRequestV2> reportFields =
            [](const PolicyBrowserHealthRequestV2& request) {
                return unless(request.sequence() > 0 && PolicyValidation::isSHA256(request.policyDigest()),
                              Code::unauthorizedPeer);
            };
        // The identity a mutation names, in the shape the runtime takes.
        const PolicyFieldCheck<PolicyIdentityMutationRequestV1, PolicyProcessIdentity> identity =
            [](const PolicyIdentityMutationRequestV1& request)
            -> std::expected<PolicyProcessIdentity, Code> {
            // This check yields a value: the converted identity is what identityMutation() reads
            // from admitted.fields(). An identity that cannot be converted ends the request here,
            // so that method has no failure of its own to handle.
            auto converted = request.identity().domainValue();
            if (!converted) {
                return std::unexpected(Code::unauthorizedPeer);
            }
            return std::move(*converted);
        };
        // Shared by stopping, the two application mutations and the receipt's acknowledgement, so
        // a change here reaches all four.
        const PolicyRequestRule mutation{.roles = controllers, .standing = St::controllerOfRecord, .rate = C::mutation};
        // The application may prepare the runtime, but only the engine may begin the session and
        // report browser health, so starting a session passes from one role to the other. Fetching
        // the receipt and checking maintenance compatibility name no rate category, unlike the
        // other rows of this group.
        return {
            {S::prepareRuntime, tableRow({.roles = application, .rate = C::mutation}, &Handler::prepareRuntime, {})},
            {S::begin, tableRow({.roles = engine, .standing = St::controllerOfRecord, .rate = C::mutation},
                                &Handler::begin, beginFields)},
            {S::reportBrowserHealthV2,
             tableRow({.roles = engine, .standing = St::controllerOfRecord, .rate = C::browserReport},
                      &Handler::reportBrowserHealthV2, reportFields)},
            {S::stopNormalSession, tableRow(mutation, &Handler::stopNormalSession, {})},
            {S::addAllowedApplicationNormal, tableRow(mutation, &Handler::addAllowedApplicationNormal, identity)},
            {S::addBlockedApplication, tableRow(mutation, &Handler::addBlockedApplication, identity)},
            {S::fetchCompletionReceipt,
             tableRow({.roles = controllers, .standing = St::controllerOfRecord}, &Handler::fetchCompletionReceipt,
                      canonicalID<PolicyStatusRequestV1>(unauthorized))},
            {S::acknowledgeCompletionReceipt, tableRow(mutation, &Handler::acknowledgeCompletionReceipt, {})},
            {S::checkMaintenanceCompatibility,
             tableRow({.roles = controllers, .standing = St::controllerOfRecord},
                      &Handler::checkMaintenanceCompatibility, {})},
        };
    }

    // Tickets the controller of record asks for, and what its application does with them.
    static Rows tickets() {
        using namespace policy;
        // The product scope a ticket asks for, with its manifest's digest in form.
        const PolicyFieldCheck<PolicyProductMaintenanceRequestV2, PolicyProductScope> scope =
            [](const PolicyProductMaintenanceRequestV2& request)
            -> std::expected<PolicyProductScope, Code> {
            // The scope arrives as text and leaves as an enum value, so the method never sees an
            // unknown one. An unknown scope and a malformed digest give the same code, and the
            // caller cannot tell them apart.
            const auto named = fromString<PolicyProductScope>(request.scope());
            if (!named || !PolicyValidation::isSHA256(request.manifestSHA256())) {
                return std::unexpected(Code::unauthorizedPeer);
            }
            return *named;
        };
        // Beginning and finishing a removal share one rule, so that the second step is not open to
        // callers whom the first would turn away.
        const PolicyRequestRule dataRemoval{.roles = application,
                                            .standing = St::controllerOfRecord,
                                            .applicationOnly = true,
                                            .needs = N::liveProcess,
                                            .rate = C::maintenance};
        // The standings differ on purpose between rows that look alike. The settings ticket also
        // admits the repair standing, its cancellation admits the engine as well, and staging the
        // helper asks only for user level but needs that user's own removal ticket. Staging also
        // counts as lifecycle, not maintenance, and reports a bad ID as an invalid request.
        return {
            {S::requestProductMaintenanceTicket,
             tableRow({.roles = application, .standing = St::controllerOfRecord, .rate = C::maintenance},
                      &Handler::requestProductMaintenanceTicket, scope)},
            {S::requestSettingsMaintenanceTicket, tableRow({.roles = application,
                                                            .standing = St::controllerOfRecordOrRepair,
                                                            .applicationOnly = true,
                                                            .rate = C::maintenance},
                                                           &Handler::requestSettingsMaintenanceTicket, {})},
            {S::cancelSettingsMaintenanceTicket,
             tableRow({.roles = controllers, .standing = St::controllerOfRecord, .rate = C::maintenance},
                      &Handler::cancelSettingsMaintenanceTicket, {})},
            {S::beginDataRemoval, tableRow(dataRemoval, &Handler::beginDataRemoval, {})},
            {S::finishDataRemoval, tableRow(dataRemoval, &Handler::finishDataRemoval, {})},
            // The user's own application, for the removal its user holds the ticket of: one copy a ticket.
            {S::stageRemovalHelper,
             tableRow({.roles = application,
                       .standing = St::userLevel,
                       .applicationOnly = true,
                       .needs = N::ownRemovalTicket,
                       .oncePerTicket = true,
                       .rate = C::lifecycle},
                      &Handler::stageRemovalHelper,
                      canonicalID<PolicyRemovalHelperStageRequestV1>(Code::invalidRequest))},
        };
    }

    // The update helper's lease.
    static Rows updateHelperLease() {
        // All four steps fall in one rate category. An update that runs through request, begin and
        // complete makes three requests in it, so a limit below three would cut an update short.
        const PolicyRequestRule lease{.roles = updateHelper, .rate = C::appUpdate};
        return {
            {S::requestAppUpdateLease, tableRow(lease, &Handler::requestAppUpdateLease, {})},
            {S::beginAppUpdateExchange, tableRow(lease, &Handler::beginAppUpdateExchange, {})},
            {S::completeAppUpdateLease, tableRow(lease, &Handler::completeAppUpdateLease, {})},
            {S::cancelAppUpdateLease, tableRow(lease, &Handler::cancelAppUpdateLease, {})},
        };
    }

    // Root's lifecycle clients.
    static Rows lifecycleClients() {
        using namespace policy;
        // Tests the form of the digest, as the ticket's request does. A claim with a malformed one
        // never reaches the method.
        const PolicyFieldCheck<PolicyProductMaintenanceClaimV2> claimFields =
            [](const PolicyProductMaintenanceClaimV2& request) {
                return unless(PolicyValidation::isSHA256(request.manifestSHA256()), Code::unauthorizedPeer);
            };
        // The three steps that use this rule are open to lifecycle clients whatever their signing
        // identifier.
        const PolicyRequestRule maintenance{.roles = lifecycle, .rate = C::maintenance};
        // The role alone does not open every row. A client signed as productLifecycle fits the
        // product claim and the controller shutdown but not the legacy adoption, which is the
        // guardian's. The shutdown accepts either identifier, yet needs a claimed product ticket
        // as well.
        return {
            {S::enrollInitialController,
             tableRow({.roles = lifecycle, .rate = C::lifecycle}, &Handler::enrollInitialController, {})},
            {S::adoptLegacyProductContinuation,
             tableRow({.roles = lifecycle, .signingIdentifiers = {guardian}, .rate = C::lifecycle},
                      &Handler::adoptLegacyProductContinuation, {})},
            {S::claimProductMaintenanceTicket,
             tableRow({.roles = lifecycle, .signingIdentifiers = {productLifecycle}, .rate = C::maintenance},
                      &Handler::claimProductMaintenanceTicket, claimFields)},
            {S::claimSettingsMaintenanceTicket, tableRow(maintenance, &Handler::claimSettingsMaintenanceTicket, {})},
            {S::advanceServiceMaintenance, tableRow(maintenance, &Handler::advanceServiceMaintenance, {})},
            {S::finishServiceMaintenance, tableRow(maintenance, &Handler::finishServiceMaintenance, {})},
            {S::requestControllerShutdown, tableRow({.roles = lifecycle,
                                                     .signingIdentifiers = {productLifecycle, guardian},
                                                     .needs = N::claimedProductTicket,
                                                     .rate = C::lifecycle},
                                                    &Handler::requestControllerShutdown, {})},
        };
    }

    // A user's own programs (a bridge host too) about that user's other processes.
    static Rows userPeers() {
        using namespace policy;
        // An identifier with no installed program behind it shows up as an empty `code` and is
        // refused. The requirement's size is bounded too, and a length equal to the maximum still
        // passes.
        const PolicyFieldCheck<PolicyInstalledCodeRequestV1> installedFields = [](const PolicyInstalledCodeRequestV1& r) {
            return unless(PolicyValidation::isCanonicalUUID(r.requestID()) &&
                              !PolicyInstalledCode::installedProgram(r.signingIdentifier()).code.empty() &&
                              r.requirement().size() <= PolicyInstalledCode::maximumRequirementBytes,
                          Code::invalidRequest);
        };
        // A pid above 1 leaves out zero, negative values and the system's first process. Since
        // pids are reused, the number alone does not name a process, so a start identity must come
        // with it.
        const PolicyFieldCheck<PolicyPeerCheckRequestV1> peerFields = [](const PolicyPeerCheckRequestV1& r) {
            return unless(PolicyValidation::isCanonicalUUID(r.requestID()) && r.pid() > 1 && r.startIdentity() > 0 &&
                              PolicyProductLocations::isUserProgram(r.signingIdentifier()),
                          Code::invalidRequest);
        };
        // Asks for user level rather than the controller of record, so these checks also serve
        // users who do not control the policy.
        const PolicyRequestRule userLevel{.roles = userPrograms, .standing = St::userLevel, .rate = C::peerCheck};
        return {
            {S::checkUserPeer, tableRow(userLevel, &Handler::checkUserPeer, peerFields)},
            {S::checkInstalledCode, tableRow(userLevel, &Handler::checkInstalledCode, installedFields)},
        };
    }
};

// The keys are views that do not own their text. A selector added to the table must therefore be a
// constant that lives as long as the process, never a string built at run time.
const std::map<std::string_view, PolicyConnectionHandler::TableEntry>& PolicyConnectionHandler::table() {
    // Built on the first call, which the language makes safe across threads, and never freed, so
    // that lookups made during exit still find it.
    static const std::map<std::string_view, TableEntry>& entries = *[] {
        auto all = new std::map<std::string_view, TableEntry>;
        // The loop takes each group by value because the elements of a braced list are const.
        // Without that copy the entries could not be moved out below.
        for (auto group : {TableRows::open(), TableRows::reads(), TableRows::session(), TableRows::tickets(),
                           TableRows::updateHelperLease(), TableRows::lifecycleClients(), TableRows::userPeers()}) {
            for (auto& [selector, entry] : group) {
                // A selector served twice is a fault of this file: the process ends at the first call.
                if (!all->emplace(selector, std::move(entry)).second) {
                    std::abort();
                }
            }
        }
        return all;
    }();
    return entries;
}

} // namespace quenlith::policyd
