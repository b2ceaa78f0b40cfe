#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fixtures.hpp"
#include "platform/dispatch/system_dispatcher.hpp"
#include "runtime_harness.hpp"
#include "session_fixtures.hpp"
#include "support/temp_root.hpp"

namespace quenlith::policyd {

namespace testing {
namespace {

using Access = PolicyRuntimeTestAccess;

// Waits (on real time, bounded far beyond any machine's pace) until `condition` holds.
bool within(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool sent(const FakeEnforcementSink& sink, FakeEnforcementSink::Action action, std::int32_t pid) {
    const auto calls = callsOf(sink, action);
    return std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.first == pid; });
}

// Work held until the test lets it go (at the latest when the test ends, whatever it asserted), and
// what the held work says once it has begun. Shared with the hooks, which may run on the runtime's
// threads a moment after the test's own variables are gone.
struct HeldWork {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    std::promise<void> storing;
    std::promise<void> scanning;
    std::atomic<bool> scanHeld{false};

    void letGo() {
        std::call_once(once, [&] { release.set_value(); });
    }
};

// Each kind of the runtime's work runs on a queue of its own, on real threads, and never waits behind
// another kind: while the store hangs in a publication and a scan hangs in the process table, a
// target's forced signal still goes out and a reported exec is still looked at and its program ended.
TEST(PolicyRuntimeConstruction, EachKindOfWorkRunsOnAQueueOfItsOwnAndNeverWaitsBehindAnother) {
    using Action = FakeEnforcementSink::Action;
    const auto held = std::make_shared<HeldWork>();
    RuntimeHarness h;
    h.seed(activeRecord());
    h.inventory->setCoverage(PolicyProcessCoverage{{blockedApp(4242)}, true, false});
    PolicyRuntimeDependencies d;
    d.dispatcher = std::make_shared<platform::dispatch::SystemDispatcher>();
    d.persistence = h.persistence;
    d.clock = std::make_shared<SystemPolicyClockSource>(h.clock);
    d.trustedTime = h.trustedTime;
    d.processes = h.inventory;
    d.enforcement = h.sink;
    d.browserGuard = h.guard;
    d.systemClock = h.clock;
    d.logSink = h.log;
    auto runtime = PolicyRuntime::make(d);
    runtime->start();
    // The first tick's scan finds the blocked application: SIGTERM, and SIGKILL 1.5 s later.
    ASSERT_TRUE(within([&] { return sent(*h.sink, Action::signalTerm, 4242); })) << "the first scan ended nothing";

    // The store hangs in a publication.
    FakeProjectionPublisher publisher;
    publisher.setHook([held] {
        held->storing.set_value();
        held->released.wait();
    });
    auto publishing =
        std::async(std::launch::async, [&] { return runtime->publishProjectionIfNeeded(std::nullopt, publisher); });
    const std::unique_ptr<HeldWork, void (*)(HeldWork*)> letGoAtTheEnd(held.get(), [](HeldWork* work) { work->letGo(); });
    ASSERT_EQ(held->storing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the projection was never published";
    // And the next scan hangs in the process table.
    const auto scanning = held->scanning.get_future();
    h.inventory->setHook([held] {
        if (!held->scanHeld.exchange(true)) {
            held->scanning.set_value();
            held->released.wait();
        }
    });
    ASSERT_EQ(scanning.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no scan came while the store was busy";

    // The forced step goes out on the signal queue.
    EXPECT_TRUE(within([&] { return sent(*h.sink, Action::signalKill, 4242); }))
        << "the forced signal waited behind the store or the scan";
    // A reported exec is looked at on the exec queue, and its blocked program ended.
    h.inventory->setCoverage(PolicyProcessCoverage{{blockedApp(4242), blockedApp(5151)}, true, false});
    runtime->processesExecuted(std::vector<PolicyExecReport>{{5151, 1000}});
    EXPECT_TRUE(within([&] { return sent(*h.sink, Action::signalTerm, 5151); }))
        << "the early look waited behind the store or the scan";

    held->letGo();
    EXPECT_TRUE(publishing.get().has_value());
}

TEST(PolicyRuntimeConstruction, DaemonDefaultsUseTheProductionStoreAsLeaseStore) {
    quenlith::testing::TempRoot root;
    auto inventory = std::make_shared<FakeProcessInventory>();
    auto sink = std::make_shared<FakeEnforcementSink>();
    PolicyRuntimeDependencies d = PolicyRuntimeDependencies::defaults(root.layout(), inventory, sink);

    auto store = std::dynamic_pointer_cast<PolicyStore>(d.persistence);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->directory(), root.layout().resolve(std::string(PolicyStore::productionDirectory)));
    EXPECT_EQ(store->expectedOwnerUID(), 0u);
    EXPECT_EQ(d.processes, inventory);
    EXPECT_EQ(d.enforcement, sink);
    EXPECT_TRUE(d.dispatcher && d.clock && d.trustedTime && d.browserGuard && d.systemClock && d.logSink);
    EXPECT_FALSE(d.maintenancePersistence);

    EXPECT_EQ(d.leaseStore().get(), static_cast<policy::PolicyMaintenancePersistence*>(store.get()));
    EXPECT_TRUE(PolicyRuntime::make(d));
}

TEST(PolicyRuntimeConstruction, LeaseStoreIsTheGivenOneOrNoneForAPlainPersistence) {
    RuntimeHarness h;
    EXPECT_EQ(h.dependencies().leaseStore().get(),
              static_cast<policy::PolicyMaintenancePersistence*>(h.persistence.get()))
        << "a persistence that also stores leases serves as the lease store";

    struct RecordOnly final : PolicyPersistence {
        std::expected<std::optional<policy::PolicyRecord>, PolicyPersistenceError> load() override { return std::nullopt; }
        std::expected<void, PolicyPersistenceError> commit(const policy::PolicyRecord&) override { return {}; }
    };
    PolicyRuntimeDependencies d;
    d.dispatcher = h.dispatcher;
    d.persistence = std::make_shared<RecordOnly>();
    d.clock = std::make_shared<SystemPolicyClockSource>(h.clock);
    d.trustedTime = h.trustedTime;
    d.processes = h.inventory;
    d.enforcement = h.sink;
    d.browserGuard = h.guard;
    d.systemClock = h.clock;
    d.logSink = h.log;
    EXPECT_FALSE(d.leaseStore());
    EXPECT_TRUE(PolicyRuntime::make(d)) << "a runtime needs no lease storage";

    d.maintenancePersistence = h.persistence;
    EXPECT_EQ(d.leaseStore().get(), static_cast<policy::PolicyMaintenancePersistence*>(h.persistence.get()));

    d.enforcement = nullptr;
    EXPECT_THROW(PolicyRuntime::make(d), std::invalid_argument);
}

} // namespace
} // namespace testing
} // namespace quenlith::policyd
