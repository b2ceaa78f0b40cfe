// The product's group as the installer makes, keeps and removes it: only a group it made (its record
// names it) is ever the product's, and a group of that name found on the machine is refused in words.
// Each test's root has a group name of its own (PolicyProductGroup::name), which its TempRoot removes
// however the test ends (a test process that died leaves it to the next one to remove).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixture.hpp"
#include "policy_identity/policy_product_group.hpp"
#include "policy_lifecycle/policy_product_group_record.hpp"
#include "policy_lifecycle/policy_product_group_steps.hpp"
#include "policy_lifecycle/policy_product_leftovers.hpp"
#include "policy_lifecycle/policy_service_paths.hpp"
#include "support/test_user.hpp"

namespace quenlith::testing::lifecycle {
namespace {

namespace steps = quenlith::lifecycle::PolicyProductGroupSteps;
namespace records = quenlith::lifecycle::PolicyProductGroupRecords;
using quenlith::lifecycle::PolicyProductGroupRecord;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Guardian as an installation leaves it under `layout`: its program and its definition.
void installGuardian(const platform::layout::Layout& layout) {
    const auto paths = quenlith::lifecycle::PolicyServicePaths::production(layout);
    writeFile(paths.installedDaemon, "installed daemon\n", 0755);
    writeFile(paths.installedPlist, "installed plist\n", 0644);
}

// ensure() as a result, its refusal as the error.
quenlith::lifecycle::PolicyLifecycleResult<gid_t> ensured(const platform::layout::Layout& layout) {
    return quenlith::lifecycle::lifecycleCatching([&] { return steps::ensure(layout); });
}

// A group of the product's name made beforehand by someone else, in each shape it may have: some
// account's primary group (no member listed), a group with a listed member, an empty one. None is
// ever taken for the product's: the installation's check refuses it before any change, in words that
// name the group, who belongs to it and what to do, and so does the step that would make the group;
// no record is written, the group stays as it was, a removal leaves it alone and it is nothing of the
// product's left on the machine. Where Guardian is installed (an earlier build installed the product,
// and made its group without a record), a group an account belongs to is refused all the same.
TEST(ProductGroup, AGroupOfItsNameTheProductDidNotMakeIsNeverTakenAndTheRefusalNamesIt) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups and accounts needs root";
    }
    enum class Shape { primary, member, empty };
    const struct {
        const char* name;
        Shape shape;
        std::vector<std::string> said; // "{account}" stands for the account's name
        bool guardian = false;         // Guardian is installed
    } cases[] = {
        {"an account's primary group", Shape::primary,
         {"it is the primary group of {account}", "usermod -g GROUP ACCOUNT"}},
        {"a group with a listed member", Shape::member, {"its member is {account}", "gpasswd -d ACCOUNT {group}"}},
        {"an empty group", Shape::empty, {"it has no members and is no account's primary group"}},
        {"an account's primary group, Guardian installed", Shape::primary,
         {"it is the primary group of {account}", "usermod -g GROUP ACCOUNT"}, true},
        {"a group with a listed member, Guardian installed", Shape::member,
         {"its member is {account}", "gpasswd -d ACCOUNT {group}"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto layout = root.layout();
        const auto name = policyd::PolicyProductGroup::name(layout);
        const gid_t gid = productGroup(layout);
        if (c.guardian) {
            installGuardian(layout);
        }
        std::optional<TestUser> account;
        if (c.shape == Shape::primary) {
            account.emplace(std::filesystem::path{}, std::vector<std::string>{}, name);
        } else if (c.shape == Shape::member) {
            account.emplace(std::filesystem::path{}, std::vector<std::string>{name});
        }
        const auto before = steps::find(layout);
        ASSERT_TRUE(before.has_value() && before->has_value());
        ASSERT_EQ((*before)->gid, gid);

        const auto refused = steps::refuseForeignGroup(layout);
        ASSERT_FALSE(refused);
        const auto made = ensured(layout);
        ASSERT_FALSE(made) << "never adopted";
        EXPECT_EQ(refused.error().code, quenlith::lifecycle::PolicyServiceTransactionError::unsafeState);
        EXPECT_EQ(made.error().code, quenlith::lifecycle::PolicyServiceTransactionError::unsafeState);
        for (const auto& message : {refused.error().message, made.error().message}) {
            EXPECT_TRUE(contains(message, "A group named " + name + " (gid " + std::to_string(gid) +
                                              ") is already on this machine, and Quenlith did not make it"))
                << message;
            EXPECT_TRUE(contains(message, "Remove that group (groupdel " + name + ") or rename it")) << message;
            EXPECT_TRUE(contains(message, "Nothing was changed.")) << message;
            for (auto words : c.said) {
                for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{account}", account ? account->name() : ""},
                                                  std::pair<std::string, std::string>{"{group}", name}}) {
                    if (const auto at = words.find(mark); at != std::string::npos) {
                        words.replace(at, mark.size(), value);
                    }
                }
                EXPECT_TRUE(contains(message, words)) << message;
            }
        }
        EXPECT_FALSE(std::filesystem::exists(records::path(layout)));
        if (!c.guardian) {
            EXPECT_FALSE(std::filesystem::exists(root.path() / "etc"));
        }
        EXPECT_EQ(steps::find(layout), before) << "the group is as it was";

        // Not the product's: no removal takes it, and it is not what is left of the product.
        steps::recordEarlierBuildsGroup(layout);
        EXPECT_FALSE(std::filesystem::exists(records::path(layout)));
        steps::remove(layout);
        EXPECT_EQ(steps::find(layout), before);
        EXPECT_EQ(steps::leftover(layout).value(), std::nullopt);
        EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
    }
}

// The group the product made is recorded (its name before it is asked for, its id once it exists),
// found again by the next installation, named as what is left of the product while it is there, and
// removed with its record and the folder that held it. A group the record names by another id, or the
// product's own group once an account belongs to it, is refused like any group it did not make.
TEST(ProductGroup, TheGroupItMakesIsRecordedKeptForItAndRemovedWithItsRecord) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups needs root";
    }
    TempRoot root;
    const auto layout = root.layout();
    const auto name = policyd::PolicyProductGroup::name(layout);
    ASSERT_EQ(steps::find(layout).value(), std::nullopt);
    EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);

    const auto gid = ensured(layout);
    ASSERT_TRUE(gid) << gid.error().message;
    EXPECT_EQ(records::read(layout).value(), (PolicyProductGroupRecord{name, *gid}));
    EXPECT_EQ(steps::find(layout).value(), (steps::FoundGroup{name, *gid, {}, {}}));
    EXPECT_TRUE(steps::refuseForeignGroup(layout));
    EXPECT_EQ(ensured(layout).value(), *gid) << "the same group again";
    EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), name);
    const auto left = quenlith::lifecycle::productLeftovers(layout);
    EXPECT_NE(std::find(left.begin(), left.end(), records::path(layout)), left.end());

    // Its own group with an account in it: whoever belongs to it would hold it from login on.
    {
        const TestUser member({}, {name});
        const auto refused = steps::refuseForeignGroup(layout);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(contains(refused.error().message, "The group " + name + " (gid " + std::to_string(*gid) +
                                                          ") that Quenlith made for its programs has gained members: "
                                                          "its member is " + member.name()))
            << refused.error().message;
        EXPECT_FALSE(ensured(layout));
    }
    // The record names the group by another id: the group of that name is not the one it made.
    ASSERT_TRUE(records::write(layout, {name, *gid + 1}));
    EXPECT_FALSE(steps::refuseForeignGroup(layout));
    EXPECT_FALSE(ensured(layout));
    EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
    ASSERT_TRUE(records::write(layout, {name, *gid}));

    steps::remove(layout);
    EXPECT_EQ(steps::find(layout).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(records::path(layout).parent_path()));
    EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
    steps::remove(layout); // nothing left to remove

    // A run stopped once the group was made, before its id was recorded: the record names the group,
    // and the next run takes it as the one it made.
    ASSERT_TRUE(records::write(layout, {name, std::nullopt}));
    const gid_t made = productGroup(layout);
    EXPECT_TRUE(steps::refuseForeignGroup(layout));
    EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), name);
    EXPECT_EQ(ensured(layout).value(), made);
    EXPECT_EQ(records::read(layout).value(), (PolicyProductGroupRecord{name, made}));
    steps::remove(layout);
    EXPECT_EQ(steps::find(layout).value(), std::nullopt);
}

// A machine an earlier build installed the product on (Guardian is there) has the group that build made
// as a system group, with no record. That group is the product's: found as what is left of it, taken by
// the check and by the step that would make it, which records it by its id, and removed with its record.
// Before a removal, the group is recorded while Guardian is there, so that the removal's last step, once
// Guardian is gone, still takes it. Without Guardian (no product installed) the same lone empty group
// is never taken (see above).
TEST(ProductGroup, TheGroupAnEarlierBuildMadeWhereGuardianIsInstalledIsTakenAndRecorded) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups needs root";
    }
    for (const bool removal : {false, true}) {
        SCOPED_TRACE(removal ? "a removal" : "an update");
        TempRoot root;
        const auto layout = root.layout();
        const auto name = policyd::PolicyProductGroup::name(layout);
        const gid_t gid = productGroup(layout);
        EXPECT_FALSE(steps::refuseForeignGroup(layout)) << "no product installed";
        installGuardian(layout);
        EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), name);
        EXPECT_TRUE(steps::refuseForeignGroup(layout));
        EXPECT_FALSE(std::filesystem::exists(records::path(layout))) << "the check changes nothing";
        if (removal) {
            steps::recordEarlierBuildsGroup(layout);
        } else {
            EXPECT_EQ(ensured(layout).value(), gid);
        }
        EXPECT_EQ(records::read(layout).value(), (PolicyProductGroupRecord{name, gid}));
        // Guardian gone, as a removal leaves it before its last step: the record still names the group.
        const auto paths = quenlith::lifecycle::PolicyServicePaths::production(layout);
        std::filesystem::remove(paths.installedDaemon);
        std::filesystem::remove(paths.installedPlist);
        ASSERT_FALSE(paths.guardianInstalled());
        EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), name);
        steps::remove(layout);
        EXPECT_EQ(steps::find(layout).value(), std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(records::path(layout)));
        EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
    }
}

// An earlier build's removal stopped after Guardian went, before its group was deleted: that build kept
// no record, and Guardian is no longer there to show the group is the product's. The trust anchors,
// which a removal takes last, still are: the rerun that finishes the removal finds the group by the same
// rule, names it as what is left and removes it. An installation never takes the anchors alone for the
// product's, a group an account belongs to is still never taken, and without the anchors (nothing of the
// product left) a lone empty group is nobody's but its maker's.
TEST(ProductGroup, TheRerunOfAnEarlierBuildsRemovalStoppedAfterGuardianWentRemovesItsGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups and accounts needs root";
    }
    const struct {
        const char* name;
        bool anchors;
        bool member;
        bool removed;
    } cases[] = {
        {"the anchors are left", true, false, true},
        {"the anchors are left, an account's group", true, true, false},
        {"nothing of the product is left", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        const auto layout = root.layout();
        const auto name = policyd::PolicyProductGroup::name(layout);
        const gid_t gid = productGroup(layout);
        if (c.anchors) {
            writeFile(root.path() / "etc/quenlith/trust-anchors.json", "{}\n", 0644);
        }
        std::optional<TestUser> account;
        if (c.member) {
            account.emplace(std::filesystem::path{}, std::vector<std::string>{}, name);
        }
        ASSERT_FALSE(quenlith::lifecycle::PolicyServicePaths::production(layout).guardianInstalled());
        EXPECT_FALSE(steps::refuseForeignGroup(layout)) << "an installation never takes the anchors alone for the "
                                                            "product's";
        steps::recordEarlierBuildsGroup(layout);
        EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout),
                  c.removed ? std::optional<std::string>(name) : std::nullopt);
        steps::remove(layout);
        const auto after = steps::find(layout).value();
        if (c.removed) {
            EXPECT_EQ(after, std::nullopt);
            EXPECT_EQ(quenlith::lifecycle::productGroupLeftover(layout), std::nullopt);
        } else {
            ASSERT_TRUE(after.has_value()) << "a group that is not the product's stays";
            EXPECT_EQ(after->gid, gid);
        }
        EXPECT_FALSE(std::filesystem::exists(records::path(layout)));
    }
}

// A record that is not the installer's (another owner's mode, a link) is refused, not read.
TEST(ProductGroup, ARecordThatIsNotTheInstallersIsRefused) {
    TempRoot root;
    const auto layout = root.layout();
    const auto path = records::path(layout);
    ASSERT_TRUE(records::write(layout, {"quenlith-programs", 999}));
    EXPECT_EQ(records::read(layout).value(), (PolicyProductGroupRecord{"quenlith-programs", 999}));
    std::filesystem::permissions(path, std::filesystem::perms(0666));
    EXPECT_FALSE(records::read(layout));
    std::filesystem::remove(path);
    writeFile(root.path() / "elsewhere.json", "{\"gid\":999,\"name\":\"quenlith-programs\"}\n", 0644);
    std::filesystem::create_symlink(root.path() / "elsewhere.json", path);
    EXPECT_FALSE(records::read(layout));
    std::filesystem::remove(path);
    writeFile(path, "{\"gid\":0,\"name\":\"quenlith-programs\"}\n", 0644);
    EXPECT_FALSE(records::read(layout)) << "root's group is never the product's";
    std::filesystem::remove(path);
    EXPECT_EQ(records::read(layout).value(), std::nullopt);
}

// A test's temporary root takes the group made under it away when it goes, whoever made it.
TEST(ProductGroup, ATestsTemporaryRootTakesTheGroupMadeUnderItAway) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making groups needs root";
    }
    std::optional<platform::layout::Layout> layout;
    {
        TempRoot root;
        layout = root.layout();
        ASSERT_TRUE(ensured(*layout));
        ASSERT_TRUE(steps::find(*layout).value());
    }
    EXPECT_EQ(steps::find(*layout).value(), std::nullopt);
}

} // namespace
} // namespace quenlith::testing::lifecycle
