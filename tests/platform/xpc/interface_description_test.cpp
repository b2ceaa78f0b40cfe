/*
 * Checks which archived values an argument description admits, and how an interface description
 * finds a method by its selector. Descriptions are made by factories for objects, text, booleans
 * and bytes, and tested against values of the right kind, of other kinds and null. Null passes
 * only where the description was made optional.
 */
#include <gtest/gtest.h>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/interface_description.hpp"

namespace x = quenlith::platform::xpc;
using x::ArchiveValue;
using x::ArgumentDescription;

TEST(InterfaceDescription, ArgumentsAdmitOnlyTheirKindAndClass) {
    const ArchiveValue request = x::makeArchivedObject("_TtC4test7Request");
    // Same length as the request's class name and different only in its last letter, so a
    // comparison of lengths or of a prefix would wrongly admit it.
    const ArchiveValue other = x::makeArchivedObject("_TtC4test7Requesu");
    const ArchiveValue text = "abc";
    const ArchiveValue flag = true;
    const ArchiveValue null = nullptr;

    const auto object = ArgumentDescription::object("_TtC4test7Request");
    EXPECT_TRUE(object.admits(request));
    EXPECT_FALSE(object.admits(other));
    EXPECT_FALSE(object.admits(null));
    EXPECT_FALSE(object.admits(text));
    EXPECT_FALSE(object.admits(request["keys"])); // a bare map is no archived object

    const auto optionalObject = ArgumentDescription::object("_TtC4test7Request", true);
    EXPECT_TRUE(optionalObject.admits(null));
    EXPECT_TRUE(optionalObject.admits(request));
    // Being optional lets null through and nothing else: an object of another class is still
    // refused.
    EXPECT_FALSE(optionalObject.admits(other));

    EXPECT_TRUE(ArgumentDescription::text().admits(text));
    EXPECT_FALSE(ArgumentDescription::text().admits(request));
    EXPECT_FALSE(ArgumentDescription::text().admits(null));
    EXPECT_TRUE(ArgumentDescription::boolean().admits(flag));
    // A number is not taken for a boolean, not even 1.
    EXPECT_FALSE(ArgumentDescription::boolean().admits(ArchiveValue(1)));

    const ArchiveValue data = ArchiveValue::binary({0x7b, 0x7d});
    EXPECT_TRUE(ArgumentDescription::bytes().admits(data));
    EXPECT_FALSE(ArgumentDescription::bytes().admits(text)); // text is no data object
    EXPECT_FALSE(ArgumentDescription::bytes().admits(null));
    EXPECT_TRUE(ArgumentDescription::bytes(true).admits(null));
    EXPECT_TRUE(ArgumentDescription::bytes(true).admits(data));
}

TEST(InterfaceDescription, FindsMethodsBySelector) {
    // Each entry gives a selector, the argument's description and then the reply's.
    const x::InterfaceDescription interface(
        "_TtP4test5Proto_", {{"a:withReply:", ArgumentDescription::text(), ArgumentDescription::boolean()},
                             {"b:withReply:", ArgumentDescription::object("_TtC4test1B"),
                              ArgumentDescription::object("_TtC4test1C", true)}});
    ASSERT_NE(interface.method("b:withReply:"), nullptr);
    EXPECT_EQ(interface.method("b:withReply:")->reply.className, "_TtC4test1C");
    // The start of a declared selector is not enough; the whole of it has to match.
    EXPECT_EQ(interface.method("b:"), nullptr);
    EXPECT_EQ(interface.method("c:withReply:"), nullptr);
}
