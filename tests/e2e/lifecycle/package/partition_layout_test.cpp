// The product's packages on machines whose system folders lie on file systems of their own, as servers
// and older desktops are partitioned: each folder a tmpfs mounted in a mount namespace of the test's
// own, inside the machine's temporary root, before the supervisor starts there.
#include <sys/mount.h>

#include <filesystem>
#include <ostream>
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

void PrintTo(const PartitionRow& row, std::ostream* out) { *out << row.name; }

template <class Row>
class PartitionedMachine : public ProductPackagesTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        ProductPackagesTest::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) {
            return;
        }
        mounts_ = std::make_unique<PrivateMounts>();
        if (mounts_->unavailable()) {
            GTEST_SKIP() << "no mount namespace of the test's own: " << *mounts_->unavailable();
        }
        machine_ = std::make_unique<ProductMachine>();
    }
    void TearDown() override {
        if (this->HasFailure() && machine_) {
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

using PartitionLayouts = PartitionedMachine<PartitionRow>;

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

// A folder the product installs set-group-ID programs into, on a file system mounted nosuid as the
// mounts made for a user are: our programs would start there without the product's group. The first
// installation is refused before anything is changed (no file of the machine, no group), naming the
// product's folder and the mount, in the words the README uses.
struct NosuidRow {
    const char* name;
    std::string mounted;     // the folder mounted nosuid
    std::string named;       // the product's folder the refusal names
};

void PrintTo(const NosuidRow& row, std::ostream* out) { *out << row.name; }

using NosuidPlaces = PartitionedMachine<NosuidRow>;

TEST_P(NosuidPlaces, AFirstInstallationIsRefusedBeforeAnyChange) {
    const auto root = machine().root();
    ASSERT_NO_THROW(machine().ownFileSystem(*mounts_, GetParam().mounted, MS_NOSUID | MS_NODEV));
    const auto before = machineFiles(root);
    const auto refused = machine().install(packages().first);
    EXPECT_NE(refused.terminationStatus(), 0) << refused.output;
    const auto named = (root / stdfs::path(GetParam().named).relative_path()).string();
    const auto mount = (root / stdfs::path(GetParam().mounted).relative_path()).string();
    EXPECT_TRUE(contains(refused.output, named + " lies on a file system mounted nosuid (the mount at " + mount + ")"))
        << refused.output;
    EXPECT_TRUE(contains(refused.output, "would start without the product's group, and Guardian would take none of "
                                         "them for ours"))
        << refused.output;
    EXPECT_TRUE(contains(refused.output, "`mount -o remount,suid " + mount + "`")) << refused.output;
    EXPECT_TRUE(contains(refused.output, "Nothing was changed.")) << refused.output;
    EXPECT_FALSE(contains(refused.output, "action=journal")) << refused.output;
    EXPECT_EQ(changedFiles(before, machineFiles(root)), "");
    EXPECT_EQ(machine().productGroup(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(ProductPackageTest, NosuidPlaces,
                         ::testing::Values(NosuidRow{"opt", "/opt", "/opt"},
                                           NosuidRow{"var_lib", "/var/lib", "/var/lib/Quenlith Runtime"},
                                           NosuidRow{"var", "/var", "/var/lib/Quenlith Runtime"}),
                         [](const ::testing::TestParamInfo<NosuidRow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quenlith::testing::product
