// The product's packages as a user's machine meets them: built by the project's package builder, run
// by the package installer as root, their scripts running the sealed lifecycle builds against the real
// daemon under the service supervisor, with the console user taken from the seat file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include <gtest/gtest.h>

#include "product_machine.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"

namespace quenlith::testing::product {
namespace {

namespace stdfs = std::filesystem;
namespace tree = lifecycle::PolicyProductTree;
using guardian::waitFor;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string marker(const stdfs::path& application) { return readText(application / "Contents/Resources/marker.txt"); }

class ProductPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            return;
        }
        try {
            packages_ = ProductPackages::build();
        } catch (const std::exception& error) {
            buildError_ = error.what();
        }
    }
    static void TearDownTestSuite() {
        if (packages_) {
            packages_->remove();
            packages_.reset();
        }
    }

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the package installer and the daemon run as root; these tests need root";
        }
        ASSERT_TRUE(packages_) << buildError_;
        machine_ = std::make_unique<ProductMachine>();
    }
    void TearDown() override {
        if (HasFailure() && machine_) {
            std::cerr << "---- supervisor and daemon log ----\n" << machine_->supervisorLog() << std::endl;
        }
        machine_.reset();
    }

    const ProductPackages& packages() const { return *packages_; }
    ProductMachine& machine() { return *machine_; }

    // Installs `package` and expects the installer to succeed.
    std::string installed(const stdfs::path& package) {
        const auto result = machine().install(package);
        EXPECT_EQ(result.terminationStatus(), 0) << result.output;
        return result.output;
    }

    // The digests of what a product transaction changes: application, runtime agent, daemon, plist.
    std::vector<std::string> productState() {
        std::vector<std::string> state;
        for (const auto& bundle : {machine().application(), machine().runtime()}) {
            auto digest = tree::treeDigest(bundle);
            state.push_back(digest ? *digest : "missing");
        }
        for (const auto& file : {machine().daemon(), machine().daemonPlist()}) {
            state.push_back(stdfs::exists(file) ? tree::digest(readText(file)) : "missing");
        }
        return state;
    }

    // The daemon notices the end of a transaction a moment after it, and an idle daemon ends itself:
    // ask anew, on a new connection when the last one went, until it says "ready".
    static bool waitForReady(guardian::RemotePeer& peer) {
        return waitFor(
            [&] {
                try {
                    auto link = peer.link(5s);
                    link.hello(guardian::Messages::hello(100));
                    return link.status().health() == "ready";
                } catch (const std::runtime_error&) {
                    return false;
                }
            },
            15s, 200ms);
    }

    static inline std::optional<ProductPackages> packages_;
    static inline std::string buildError_;
    std::unique_ptr<ProductMachine> machine_;
};

// On a machine without the product the preparation needs no daemon (none is installed or loaded) and
// the console user becomes the controller when the installed daemon starts.
TEST_F(ProductPackageTest, AFirstInstallOnAnEmptyMachineEnrolsTheConsoleUser) {
    ASSERT_FALSE(stdfs::exists(machine().daemonPlist()));
    const auto output = installed(packages().first);
    EXPECT_TRUE(contains(output, "action=journal operation=install phase=prepared")) << output;
    EXPECT_FALSE(contains(output, "action=claim")) << output;
    EXPECT_TRUE(contains(output, "action=apply-and-commit-current result=ok")) << output;

    EXPECT_EQ(marker(machine().application()), "first\n");
    EXPECT_TRUE(stdfs::exists(machine().runtime() / "Contents/MacOS/QuenlithRuntime"));
    EXPECT_EQ(tree::digest(readText(machine().daemon())),
              tree::digest(readText(guardian::GuardianPrograms::ofThisBuild().daemon)));
    EXPECT_FALSE(stdfs::exists(machine().transactionFolder()));
    EXPECT_EQ(machine().tool("pkgutil", {"--pkg-info", "com.quenlith.pkg.product"}).terminationStatus(), 0);

    // The console user is the controller, and the installed application reaches the ready daemon.
    const auto policy = platform::json::Value::parse(readText(machine().stateFolder() / "Policy.json"));
    EXPECT_EQ(policy.value("controller_uid", 0), ProductMachine::user);
    EXPECT_TRUE(waitForReady(*machine().startApplication()));
}

} // namespace
} // namespace quenlith::testing::product
