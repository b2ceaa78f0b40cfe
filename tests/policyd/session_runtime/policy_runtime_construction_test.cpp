#include <gtest/gtest.h>

#include <stdexcept>

#include "fixtures.hpp"
#include "runtime_harness.hpp"
#include "support/temp_root.hpp"

namespace quenlith::policyd {

struct QueueTests;

// Test access of its own, as each concern's tests may define one.
template <>
class PolicyRuntimeTestAccessFor<QueueTests> {
public:
    static std::vector<std::pair<std::string, platform::dispatch::QualityOfService>> queues(const PolicyRuntime& r) {
        std::vector<std::pair<std::string, platform::dispatch::QualityOfService>> out;
        for (const auto* queue : {&r.queue_, &r.storeQueue_, &r.processQueue_, &r.signalQueue_}) {
            out.emplace_back((*queue)->label(), (*queue)->qualityOfService());
        }
        return out;
    }
};

namespace testing {
namespace {

using Access = PolicyRuntimeTestAccess;
using platform::dispatch::QualityOfService;

TEST(PolicyRuntimeConstruction, FourSerialQueues) {
    RuntimeHarness h;
    h.make();
    using Pair = std::pair<std::string, QualityOfService>;
    EXPECT_EQ(PolicyRuntimeTestAccessFor<QueueTests>::queues(*h.runtime),
              (std::vector<Pair>{{"com.quenlith.policyd.runtime", QualityOfService::userInitiated},
                                 {"com.quenlith.policyd.store", QualityOfService::utility},
                                 {"com.quenlith.policyd.process", QualityOfService::userInitiated},
                                 {"com.quenlith.policyd.signals", QualityOfService::userInitiated}}));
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

    auto runtime = PolicyRuntime::make(d);
    EXPECT_EQ(Access::maintenancePersistence(*runtime).get(),
              static_cast<policy::PolicyMaintenancePersistence*>(store.get()));
}

TEST(PolicyRuntimeConstruction, LeaseStoreIsTheGivenOneOrNoneForAPlainPersistence) {
    RuntimeHarness h;
    h.make();
    EXPECT_EQ(Access::maintenancePersistence(*h.runtime).get(),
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
    EXPECT_FALSE(Access::maintenancePersistence(*PolicyRuntime::make(d)));

    d.maintenancePersistence = h.persistence;
    EXPECT_EQ(Access::maintenancePersistence(*PolicyRuntime::make(d)).get(),
              static_cast<policy::PolicyMaintenancePersistence*>(h.persistence.get()));

    d.enforcement = nullptr;
    EXPECT_THROW(PolicyRuntime::make(d), std::invalid_argument);
}

} // namespace
} // namespace testing
} // namespace quenlith::policyd
