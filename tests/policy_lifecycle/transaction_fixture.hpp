/*
 * Gives a lifecycle test its own directory tree and builds transactions from one configuration, so
 * a second transaction can pick up on disk what an earlier one left there.
 */
#pragma once

#include <memory>

#include "lifecycle_fixture.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_service_transaction.hpp"

namespace quenlith::testing::lifecycle {

using quenlith::lifecycle::PolicyServicePaths;
using quenlith::lifecycle::PolicyServiceTransaction;
using quenlith::lifecycle::PolicyServiceTransactionConfiguration;

// A temporary root with the daemon state folder (root:root 0700) and a transaction on the production
// paths under it, logging into a capturing sink.
struct TransactionFixture {
    TempRoot root;
    std::shared_ptr<platform::log::CapturingSink> log = std::make_shared<platform::log::CapturingSink>();
    // Must stay declared after root, because members are initialised in declaration order and this
    // one reads root.layout().
    PolicyServicePaths paths = PolicyServicePaths::production(root.layout());

    TransactionFixture() { makeDirectory(paths.supportDirectory, 0700); }

    // Built anew on each call, so a test can change its copy, say a probe, and pass it to
    // transaction(c); the copy still shares this fixture's log sink.
    PolicyServiceTransactionConfiguration configuration() const {
        PolicyServiceTransactionConfiguration c;
        c.resources = root.path() / "resources";
        c.layout = root.layout();
        c.paths = paths;
        c.logSink = log;
        return c;
    }
    std::unique_ptr<PolicyServiceTransaction> transaction() const {
        return std::make_unique<PolicyServiceTransaction>(configuration());
    }
    std::unique_ptr<PolicyServiceTransaction> transaction(PolicyServiceTransactionConfiguration c) const {
        return std::make_unique<PolicyServiceTransaction>(std::move(c));
    }
    // Stages the empty folder of a preparation that stopped before publishing its journal; the
    // constructor leaves it absent.
    void makeTransactionDirectory() const { makeDirectory(paths.transactionDirectory, 0700); }
};

} // namespace quenlith::testing::lifecycle
