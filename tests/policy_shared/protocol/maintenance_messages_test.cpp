/*
 * Checks how the maintenance messages are written to an archive, whose "keys" object holds the
 * fields, and how they are read back. Each test builds a valid message, compares its round trip
 * with the original, then gives checkEdits a table of altered archives with the outcome expected
 * for each: refused, or decoded and inspected by a lambda. The tables mark the line between fields
 * whose absence refuses the message and fields that fall back to zero, empty or no value. The two
 * settings builders are shared because the product messages wrap a settings request or claim.
 */
#include <gtest/gtest.h>

#include "policy_shared/protocol/policy_app_update_lease_request.hpp"
#include "policy_shared/protocol/policy_maintenance_action_messages.hpp"
#include "policy_shared/protocol/policy_product_maintenance_messages.hpp"
#include "policy_shared/protocol/policy_settings_maintenance_messages.hpp"
#include "protocol_test_support.hpp"

namespace quenlith::policy {
namespace {

using namespace testing;

// Yields the integers 1 to count, so numbers(32) and numbers(33) fall on either side of the schema
// list limit. A count of 0 gives an empty array rather than null, because the list starts as
// array().
ArchiveValue numbers(std::size_t count) {
    ArchiveValue list = ArchiveValue::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(static_cast<std::int64_t>(i + 1));
    }
    return list;
}

// The single std::nullopt is the plist digest, which a test below expects to find as null in the
// archive. Each call builds an equal value, so a test may call this again instead of keeping a
// copy.
PolicySettingsMaintenanceRequestV1 settingsRequest() {
    return PolicySettingsMaintenanceRequestV1(kUUID, "service_update", "com.quenlith.pkg.policy-service", 1, kDigest,
                                              kDigest, 31, kDigest, "signed-product-manifest", kDigest, 48, kDigest,
                                              std::nullopt, 1, 0, 0, {1});
}

// The last two arguments differ from their default of 0, so an edit that drops controller_uid
// gives a visibly different claim.
PolicySettingsMaintenanceClaimV1 settingsClaim() {
    return PolicySettingsMaintenanceClaimV1("service_update", "com.quenlith.pkg.policy-service", kDigest, kDigest,
                                            kDigest, kDigest, 501, 48);
}

TEST(MaintenanceActionMessages, EnrollmentKeepsUnsignedBits) {
    using E = PolicyInitialEnrollmentRequestV1;
    // All three numbers have the top bit of their width set: 4294967295 is 2^32 - 1, and the other
    // two lie above the signed 64-bit maximum. Clamping them, or rejecting negative archive
    // values, would break the round trip.
    const E enrol(kUUID, kUUID, 4294967295u, std::uint64_t{1} << 63, 18446744073709551615u);
    // The 32-bit value must turn signed before it is widened. Widened first, 4294967295 would stay
    // positive in 64 bits and not equal -1.
    EXPECT_EQ(platform::xpc::archive(enrol)["keys"]["controller_uid"], ArchiveValue(-1));
    EXPECT_EQ(roundTrip(enrol), enrol);
    // The text limit is inclusive and counts bytes: 65536 decode, 65537 refuse the message. A
    // missing id refuses it too, while a missing number reads as 0. An unknown key is ignored, so
    // the decoded value still equals enrol.
    checkEdits<E>(enrol, {
                             refused<E>("no request_id", drop("request_id")),
                             refused<E>("no transaction_id", drop("transaction_id")),
                             refused<E>("request_id 65537 bytes", set("request_id", utf8Text(65537))),
                             decodes<E>("request_id 65536 bytes", set("request_id", utf8Text(65536)),
                                        [](const E& e) { EXPECT_EQ(e.requestID().size(), 65536u); }),
                             decodes<E>("no controller_uid", drop("controller_uid"),
                                        [](const E& e) { EXPECT_EQ(e.controllerUID(), 0u); }),
                             decodes<E>("controller_uid -1", set("controller_uid", -1),
                                        [](const E& e) { EXPECT_EQ(e.controllerUID(), 4294967295u); }),
                             decodes<E>("extra keys", set("from_the_future", "x"),
                                        [&](const E& e) { EXPECT_EQ(e, enrol); }),
                         });
}

TEST(MaintenanceActionMessages, CompatibilityLeaseActionAndServiceStep) {
    using C = PolicyMaintenanceCompatibilityRequestV1;
    const C compatibility(kUUID, 48, 1, 0, 2, {1, 2});
    EXPECT_EQ(roundTrip(compatibility), compatibility);
    // The decoder tells an absent list from an empty one: without the key the message is refused,
    // with an empty array it decodes. The upper bound of 32 entries is inclusive, and one more
    // refuses the whole message instead of shortening the list.
    checkEdits<C>(compatibility, {
                                     refused<C>("no accepted_state_schemas", drop("accepted_state_schemas")),
                                     refused<C>("33 schemas", set("accepted_state_schemas", numbers(33))),
                                     refused<C>("no request_id", drop("request_id")),
                                     decodes<C>("32 schemas", set("accepted_state_schemas", numbers(32)),
                                                [](const C& c) { EXPECT_EQ(c.acceptedStateSchemas().size(), 32u); }),
                                     decodes<C>("empty schemas", set("accepted_state_schemas", ArchiveValue::array()),
                                                [](const C& c) { EXPECT_TRUE(c.acceptedStateSchemas().empty()); }),
                                 });

    using L = PolicyLeaseActionRequestV1;
    const L action(kUUID, kUUID);
    EXPECT_EQ(roundTrip(action), action);
    // Only presence is required of the id here. An empty text decodes as it stands, so code that
    // needs a usable id has to test for that itself.
    checkEdits<L>(action, {
                              refused<L>("no transaction_id", drop("transaction_id")),
                              refused<L>("no request_id", drop("request_id")),
                              decodes<L>("empty transaction_id", set("transaction_id", ""),
                                         [](const L& l) { EXPECT_EQ(l.transactionID(), ""); }),
                          });

    using S = PolicyServiceMaintenanceActionV1;
    // The last argument, 2^63, is one above the largest signed 64-bit integer, so the round trip
    // also covers the unsigned bits of a directory number.
    const S step(kUUID, "preparing", 1, std::uint64_t{1} << 63);
    EXPECT_EQ(roundTrip(step), step);
    // The phase is carried as plain text and not matched against known phases when decoding.
    // Readers of phase() must therefore be ready for a word such as "half_done".
    checkEdits<S>(step, {
                            refused<S>("no phase", drop("phase")),
                            refused<S>("no transaction_id", drop("transaction_id")),
                            decodes<S>("unknown phase", set("phase", "half_done"),
                                       [](const S& s) { EXPECT_EQ(s.phase(), "half_done"); }),
                            decodes<S>("no directory keys",
                                       [](ArchiveValue& k) {
                                           // Both keys go in one edit, and both getters are then
                                           // checked, since each number falls back to 0 separately
                                           // from the required texts.
                                           k.erase("transaction_directory_device");
                                           k.erase("transaction_directory_inode");
                                       },
                                       [](const S& s) {
                                           EXPECT_EQ(s.transactionDirectoryDevice(), 0u);
                                           EXPECT_EQ(s.transactionDirectoryInode(), 0u);
                                       }),
                        });
}

TEST(AppUpdateLeaseRequest, DefaultsAndFallbacks) {
    using A = PolicyAppUpdateLeaseRequestV1;
    // Gives only the nine leading arguments; the constructor's defaults supply the other eleven
    // fields.
    const A minimal(kUUID, 120, kDigest, "2.0", 120, kDigest, 1, 0, 0);
    const ArchiveValue keys = platform::xpc::archive(minimal)["keys"];
    // Defaulted fields are still written, so the count is the full 20 and not nine. An unset text
    // is archived as "" and an unset list as an empty array.
    EXPECT_EQ(keys.size(), 20u);
    EXPECT_EQ(keys["candidate_daemon_sha256"], ArchiveValue(""));
    EXPECT_EQ(keys["accepted_policy_schemas"], ArchiveValue::array());
    EXPECT_EQ(roundTrip(minimal), minimal);

    // Sets all 20 fields, so that the edits below start from non-default values and a fallback to
    // "" or an empty list can be seen.
    const A full(kUUID, 120, kDigest, "2.0", 120, kDigest, 1, 0, 0, 48, 48, kDigest, kDigest, 1000, kDigest, 900,
                 kDigest, kDigest, kDigest, {1, 2});
    EXPECT_EQ(roundTrip(full), full);

    // The table is a vector because the loop adds one row for each required text.
    std::vector<ArchiveEdit<A>> table;
    for (const char* key : {"request_id", "zip_sha256", "candidate_version", "candidate_cdhash"}) {
        // The std::string wrapper is needed: a literal and a const char* cannot be joined with +.
        table.push_back(refused<A>(std::string("no ") + key, drop(key)));
    }
    table.push_back(refused<A>("zip_sha256 65537 bytes", set("zip_sha256", utf8Text(65537))));
    table.push_back(decodes<A>("only the four required texts",
                               [](ArchiveValue& k) {
                                   // Collects the required texts in a separate object, which
                                   // leaves out all other keys without having to name them.
                                   ArchiveValue kept;
                                   for (auto key : {"request_id", "zip_sha256", "candidate_version", "candidate_cdhash"}) {
                                       kept[key] = k[key];
                                   }
                                   // Replacing k has to wait until the loop has finished, because
                                   // the loop still reads the texts from it.
                                   k = kept;
                               },
                               [&](const A& a) {
                                   // The numbers 120, 120 and 1 of the full message have become 0,
                                   // and the rest must match what the constructor's own defaults
                                   // give.
                                   EXPECT_EQ(a, A(kUUID, 0, kDigest, "2.0", 0, kDigest, 0, 0, 0));
                               }));
    // An over-long list does not refuse this message, unlike the settings and compatibility
    // requests. The list is discarded whole: 33 entries decode to none, not to the first 32.
    table.push_back(decodes<A>("33 schemas", set("accepted_policy_schemas", numbers(33)),
                               [](const A& a) { EXPECT_TRUE(a.acceptedPolicySchemas().empty()); }));
    table.push_back(decodes<A>("32 schemas", set("accepted_policy_schemas", numbers(32)),
                               [](const A& a) { EXPECT_EQ(a.acceptedPolicySchemas().size(), 32u); }));
    // The same 65537 bytes that refuse the message in zip_sha256 merely empty this optional text.
    table.push_back(decodes<A>("daemon digest 65537 bytes", set("candidate_daemon_sha256", utf8Text(65537)),
                               [](const A& a) { EXPECT_EQ(a.candidateDaemonSHA256(), ""); }));
    checkEdits<A>(full, table);
}

TEST(SettingsMaintenanceMessages, RequestAndClaim) {
    using R = PolicySettingsMaintenanceRequestV1;
    const R request = settingsRequest();
    const ArchiveValue keys = platform::xpc::archive(request)["keys"];
    EXPECT_TRUE(keys["candidate_plist_sha256"].is_null());
    EXPECT_EQ(roundTrip(request), request);
    std::vector<ArchiveEdit<R>> table;
    // These nine keys are required, the schema list among them. A new required field belongs in
    // this list, or its absence goes untested.
    for (const char* key : {"request_id", "kind", "package_identifier", "lifecycle_declaration_sha256",
                            "lifecycle_client_cdhash", "controller_cdhash", "artifact_provenance",
                            "flat_package_sha256", "accepted_state_schemas"}) {
        table.push_back(refused<R>(std::string("no ") + key, drop(key)));
    }
    table.push_back(refused<R>("33 schemas", set("accepted_state_schemas", numbers(33))));
    // Null and over-long text are run through one row template. Together with the missing key
    // below, they all decode to no value, so a reader cannot tell the three cases apart.
    for (const auto& [name, value] : std::vector<std::pair<std::string, ArchiveValue>>{
             {"null", nullptr}, {"65537 bytes", utf8Text(65537)}}) {
        table.push_back(decodes<R>("daemon digest " + name, set("candidate_daemon_sha256", value),
                                   [](const R& r) { EXPECT_FALSE(r.candidateDaemonSHA256().has_value()); }));
    }
    table.push_back(decodes<R>("daemon digest missing", drop("candidate_daemon_sha256"),
                               [](const R& r) { EXPECT_FALSE(r.candidateDaemonSHA256().has_value()); }));
    table.push_back(decodes<R>("empty schemas", set("accepted_state_schemas", ArchiveValue::array()),
                               [](const R& r) { EXPECT_TRUE(r.acceptedStateSchemas().empty()); }));
    // Decoding accepts any text as the kind, so checking it against known kinds is left to the
    // code that uses the message.
    table.push_back(decodes<R>("kind no kind value", set("kind", "anything"),
                               [](const R& r) { EXPECT_EQ(r.kind(), "anything"); }));
    checkEdits<R>(request, table);

    using C = PolicySettingsMaintenanceClaimV1;
    // Leaves out the last two arguments, so that the checks below see the default numbers written
    // as 0 and not omitted.
    const C defaults("k", "p", kDigest, kDigest, std::nullopt, std::nullopt);
    const ArchiveValue claimKeys = platform::xpc::archive(defaults)["keys"];
    EXPECT_EQ(claimKeys["controller_uid"], ArchiveValue(0));
    EXPECT_EQ(claimKeys["candidate_service_build"], ArchiveValue(0));
    EXPECT_EQ(roundTrip(defaults), defaults);
    EXPECT_EQ(roundTrip(settingsClaim()), settingsClaim());
    // The value -1 shows the reading direction of the bit rule: its low 32 bits are all ones,
    // which gives 4294967295.
    checkEdits<C>(settingsClaim(), {
                                       refused<C>("no lifecycle_client_cdhash", drop("lifecycle_client_cdhash")),
                                       refused<C>("no kind", drop("kind")),
                                       decodes<C>("no controller_uid", drop("controller_uid"),
                                                  [](const C& c) { EXPECT_EQ(c.controllerUID(), 0u); }),
                                       decodes<C>("controller_uid -1", set("controller_uid", -1),
                                                  [](const C& c) { EXPECT_EQ(c.controllerUID(), 4294967295u); }),
                                   });
}

TEST(ProductMaintenanceMessages, WrappedRequestsClaimsAndResults) {
    using P = PolicyProductMaintenanceRequestV2;
    const P request(settingsRequest(), kDigest, "product_update");
    EXPECT_EQ(roundTrip(request), request);
    // The nested message is a complete archive with its own "keys", hence the path request, keys,
    // field in the first edit. Its rules still apply inside the wrapper: a nested request that
    // fails to decode, or a claim put in its place, refuses the outer message. The scope must be
    // present, but its text is not checked.
    checkEdits<P>(request, {
                               refused<P>("nested request lacks its schemas",
                                          [](ArchiveValue& k) { k["request"]["keys"].erase("accepted_state_schemas"); }),
                               refused<P>("a claim where the request belongs",
                                          set("request", platform::xpc::archive(settingsClaim()))),
                               refused<P>("no manifestSHA256", drop("manifestSHA256")),
                               refused<P>("no scope", drop("scope")),
                               decodes<P>("scope no scope value", set("scope", "everything"),
                                          [](const P& p) { EXPECT_EQ(p.scope(), "everything"); }),
                           });

    using C = PolicyProductMaintenanceClaimV2;
    const C claim(settingsClaim(), kDigest);
    EXPECT_EQ(roundTrip(claim), claim);
    // The claim travels under the key "request", the same name the product request uses for its
    // own content. A settings request found there must still be refused and not read as a claim.
    checkEdits<C>(claim, {
                             refused<C>("a request where the claim belongs",
                                        set("request", platform::xpc::archive(settingsRequest()))),
                             refused<C>("no manifestSHA256", drop("manifestSHA256")),
                         });

    using R = PolicyProductMaintenanceResultV2;
    const R result(PolicyOperationResultV1(PolicyResultCode::ok, std::nullopt, 0, 3, kUUID, 99), "product_erase");
    EXPECT_EQ(roundTrip(result), result);
    // A result may carry neither a session id nor a scope, and this one must survive the round
    // trip with the scope still absent.
    const R refusedEarly(PolicyOperationResultV1(PolicyResultCode::unauthorizedPeer, std::nullopt, 0, 3, std::nullopt, 0),
                         std::nullopt);
    EXPECT_TRUE(platform::xpc::archive(refusedEarly)["keys"]["scope"].is_null());
    EXPECT_EQ(roundTrip(refusedEarly), refusedEarly);
    // The key "result" occurs at two levels: outside it holds the nested message, inside it holds
    // that message's code. Both are required, whereas a missing scope and a null scope each decode
    // to no value.
    checkEdits<R>(result, {
                              refused<R>("no result", drop("result")),
                              refused<R>("nested result without its code",
                                         [](ArchiveValue& k) { k["result"]["keys"].erase("result"); }),
                              decodes<R>("no scope", drop("scope"),
                                         [](const R& r) { EXPECT_FALSE(r.scope().has_value()); }),
                              decodes<R>("null scope", set("scope", nullptr),
                                         [](const R& r) { EXPECT_FALSE(r.scope().has_value()); }),
                          });

    using L = PolicyLegacyProductContinuationV2;
    const L legacy(kUUID, kDigest, 5, 6);
    EXPECT_EQ(roundTrip(legacy), legacy);
    checkEdits<L>(legacy, {
                              refused<L>("digest under the camelCase key",
                                         [](ArchiveValue& k) {
                                             // Copies the digest before its proper key is erased,
                                             // so the edit changes only the spelling. This message
                                             // reads manifest_sha256, while the product request
                                             // and claim read manifestSHA256, and the two are not
                                             // interchangeable.
                                             k["manifestSHA256"] = k["manifest_sha256"];
                                             k.erase("manifest_sha256");
                                         }),
                              refused<L>("no transaction_id", drop("transaction_id")),
                              decodes<L>("no directory keys",
                                         [](ArchiveValue& k) {
                                             k.erase("transaction_directory_device");
                                             k.erase("transaction_directory_inode");
                                         },
                                         [](const L& l) {
                                             EXPECT_EQ(l.transactionDirectoryDevice(), 0u);
                                             EXPECT_EQ(l.transactionDirectoryInode(), 0u);
                                         }),
                          });
}

} // namespace
} // namespace quenlith::policy
