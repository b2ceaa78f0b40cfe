// The product's packages on machines whose system folders lie on file systems of their own, as servers
// and older desktops are partitioned: each folder a tmpfs mounted in a mount namespace of the test's
// own, inside the machine's temporary root, before the supervisor starts there.
#include <sys/mount.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "product_machine.hpp"

namespace quenlith::testing::product {
namespace {

namespace stdfs = std::filesystem;

struct PartitionRow {
    const char* name;
    std::vector<std::string> folders;
};

class PartitionLayouts : public ProductPackagesTest, public ::testing::WithParamInterface<PartitionRow> {
protected:
    void SetUp() override {
        ProductPackagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        mounts_ = std::make_unique<PrivateMounts>();
        if (mounts_->unavailable()) {
            GTEST_SKIP() << "no mount namespace of the test's own: " << *mounts_->unavailable();
        }
        machine_ = std::make_unique<ProductMachine>();
    }
    void TearDown() override {
        if (HasFailure() && machine_) {
            std::cerr << "---- supervisor and daemon log ----\n" << machine_->supervisorLog() << std::endl;
        }
        // The machine unmounts its file systems inside the namespace, which goes after it.
        machine_.reset();
        mounts_.reset();
    }

    ProductMachine& machine() { return *machine_; }

    void expectInstalled(const stdfs::path& package, const std::string& what) {
        const auto result = machine().install(package);
        EXPECT_EQ(result.terminationStatus(), 0) << what << ":\n" << result.output;
        EXPECT_TRUE(contains(result.output, "action=apply-and-commit-current result=ok")) << what << ":\n"
                                                                                          << result.output;
        EXPECT_EQ(machine().transactionLeftovers(), std::vector<std::string>{}) << what;
    }

    std::unique_ptr<PrivateMounts> mounts_;
    std::unique_ptr<ProductMachine> machine_;
};

// A first installation, an update and the product's removal each succeed, and leave nothing of their
// transaction beside the bundles, whichever of the folders the product writes into lies on a file
// system of its own.
TEST_P(PartitionLayouts, InstallUpdateAndRemovalSucceed) {
    for (const auto& folder : GetParam().folders) {
        ASSERT_NO_THROW(machine().ownFileSystem(*mounts_, folder)) << folder;
    }
    expectInstalled(packages().first, "the first installation");
    EXPECT_TRUE(stdfs::exists(machine().runtime() / "Contents/MacOS/QuenlithRuntime"));
    expectInstalled(packages().updateA, "the update");
    const auto removal = machine().requestRemoval(packages(), "product_erase");
    ASSERT_TRUE(removal.link);
    expectInstalled(packages().removal, "the removal");
    for (const auto& path : {machine().application(), machine().runtime(), machine().daemon(), machine().daemonPlist()}) {
        EXPECT_FALSE(stdfs::exists(path)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProductPackageTest, PartitionLayouts,
    ::testing::Values(PartitionRow{"opt", {"/opt"}}, PartitionRow{"var", {"/var"}},
                      PartitionRow{"var_lib", {"/var/lib"}}, PartitionRow{"usr_local", {"/usr/local"}},
                      PartitionRow{"etc", {"/etc"}},
                      PartitionRow{"each_of_them", {"/opt", "/var", "/var/lib", "/usr/local", "/etc"}}),
    [](const ::testing::TestParamInfo<PartitionRow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenlith::testing::product
