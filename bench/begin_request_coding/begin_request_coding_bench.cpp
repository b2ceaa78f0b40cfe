// Encode and decode of the largest begin request the domain limits allow (the one the protocol tests
// show fits the published bound), through the keyed archive (archive, CBOR, checked decoding back
// into the message), paired in each iteration with nlohmann's plain CBOR round trip of the same
// values (a JSON tree of the same fields, to CBOR and back). The "ratio" counter is ours divided by
// the plain trip: the cost of the archive layer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "platform/xpc/archive.hpp"
#include "policy_shared/protocol/policy_arm_begin_messages.hpp"
#include "support/protocol_values.hpp"

namespace {

using quenlith::platform::json::Value;
using namespace quenlith::policy;
namespace xpc = quenlith::platform::xpc;

using quenlith::testing::maximalBeginRequest;

// An absent value becomes an explicit null, so its key stays in the tree; a present but empty
// string stays a string.
Value optionalText(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

// The same values as a plain JSON tree: the same keys and nesting, no class names.
Value plainTree(const PolicyBeginRequestV2& begin) {
    const auto& arm = begin.armRequest();
    // Shared by the listed and the forced-blocked identities below; it keeps the list's order.
    auto identities = [](const std::vector<PolicyProcessIdentityV1>& list) {
        Value array = Value::array();
        for (const auto& i : list) {
            array.push_back({{"kind", i.kind()},
                             {"bundle_identifier", optionalText(i.bundleIdentifier())},
                             {"team_identifier", optionalText(i.teamIdentifier())},
                             {"signing_identifier", optionalText(i.signingIdentifier())},
                             {"designated_requirement", optionalText(i.designatedRequirement())},
                             {"executable_sha256", optionalText(i.executableSHA256())}});
        }
        return array;
    };
    // Starts as an array because a default-made Value is null: with no rules, the tree then still
    // holds an empty list. The browsers and entries below start the same way.
    Value rules = Value::array();
    for (const auto& r : arm.siteRules()) {
        rules.push_back({{"id", r.id()}, {"host", r.host()}, {"include_subdomains", r.includeSubdomains()},
                         {"action", r.action()}});
    }
    Value browsers = Value::array();
    for (const auto& b : arm.requiredBrowsers()) {
        browsers.push_back({{"identifier", b.identifier()}, {"bundle_identifier", b.bundleIdentifier()},
                            {"designated_requirement", b.designatedRequirement()}});
    }
    Value entries = Value::array();
    for (const auto& e : begin.entries()) {
        entries.push_back({{"browser_identifier", e.browserIdentifier()}, {"pid", e.pid()},
                           {"start_identity", static_cast<std::int64_t>(e.startIdentity())},
                           {"profile_identifier", e.profileIdentifier()}, {"ready", e.ready()}});
    }
    // A braced list whose members are all pairs led by a string becomes a JSON object, not an
    // array of arrays. The rules and browsers are moved in, so neither may be read after this
    // statement.
    Value armTree = {{"request_id", arm.requestID()},
                     {"canonical_request_sha256", arm.canonicalRequestSHA256()},
                     {"mode", arm.mode()},
                     {"goal", arm.goal()},
                     {"timing_mode", arm.timingMode()},
                     {"duration_ms", static_cast<std::int64_t>(arm.durationMS())},
                     {"application_mode", arm.applicationMode()},
                     {"listed_identities", identities(arm.listedIdentities())},
                     {"forced_blocked_identities", identities(arm.forcedBlockedIdentities())},
                     {"site_mode", arm.siteMode()},
                     {"site_rules", std::move(rules)},
                     {"browser_catalog_revision", arm.browserCatalogRevision()},
                     {"required_browsers", std::move(browsers)},
                     {"block_disabling_apps", arm.blockDisablingApps()}};
    return {{"arm", std::move(armTree)},
            {"entries", std::move(entries)},
            {"noRunningBrowser", begin.noRunningBrowser()},
            {"deadlineBootID", begin.deadlineBootID()},
            {"deadlineContinuousNS", static_cast<std::int64_t>(begin.deadlineContinuousNS())}};
}

// Converts to floating point, so fractions survive the summing: 1,500,000 ns gives 0.0015.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration runs both trips back to back on the same request, so a slow spell of the machine
// tends to weigh on both sides of the ratio. The request is made once, before the loop, and is not
// timed.
void BeginRequestArchiveVsPlainCBOR(benchmark::State& state) {
    const PolicyBeginRequestV2 begin = maximalBeginRequest();
    double ours = 0;
    double plain = 0;
    std::size_t archivedBytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        const auto bytes = xpc::archivedData(begin);
        auto decoded = xpc::unarchivedObject<PolicyBeginRequestV2>(bytes);
        // One clock reading ends the archive's interval and starts the plain one, leaving no gap
        // between them.
        auto t1 = std::chrono::steady_clock::now();
        // The tree is built inside the plain interval, since the archive too starts from the
        // message. The way back stops at a JSON tree; no message is rebuilt from it.
        const auto plainBytes = Value::to_cbor(plainTree(begin));
        auto plainDecoded = Value::from_cbor(plainBytes);
        auto t2 = std::chrono::steady_clock::now();
        // The plain result is read nowhere else, so without these calls the compiler could drop
        // work being measured.
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(plainDecoded);
        // Compared after the last clock reading, so the check adds nothing to either sum. A
        // failure returns before any counter is set; testing for a missing result first keeps the
        // dereference valid.
        if (!decoded || !(*decoded == begin)) {
            state.SkipWithError("the begin request did not survive its round trip");
            return;
        }
        archivedBytes = bytes.size();
        ours += seconds(t1 - t0);
        plain += seconds(t2 - t1);
    }
    // A ratio of sums, not a mean of ratios: iterations of 3 ms against 1 ms and 5 ms against 3 ms
    // give 8 / 4 = 2, so longer iterations weigh more.
    state.counters["ratio"] = ours / plain;
    state.counters["archived_bytes"] = static_cast<double>(archivedBytes);
    // Counts the archive's size once per iteration, though it is both written and read: 1,000
    // bytes over 20 iterations make 20,000. The library divides this by the time of the whole
    // loop, plain trip and comparison included.
    state.SetBytesProcessed(static_cast<std::int64_t>(archivedBytes) * state.iterations());
}
BENCHMARK(BeginRequestArchiveVsPlainCBOR)->Unit(benchmark::kMillisecond);

} // namespace
