#include <gtest/gtest.h>

#include <string>

#include "platform/xpc/code_signing_peer.hpp"

namespace x = quenlith::platform::xpc;

namespace {

x::VouchedCode vouchedAs(std::string_view identifier) {
    return {std::string(identifier), "ab", "/opt/Quenlith.app/Contents/MacOS/Quenlith", "/opt/Quenlith.app"};
}

// A process that opens a connection per request is asked about once; a refusal, another process on
// the same pid and another program are asked about again, and a full memory starts afresh.
TEST(RememberingVoucher, AsksGuardianOncePerProcessAndProgram) {
    int asked = 0;
    bool refuse = false;
    const auto voucher = x::rememberingVoucher(
        [&](const x::PeerIdentity&, std::string_view identifier) -> std::expected<x::VouchedCode, std::string> {
            ++asked;
            if (refuse) {
                return std::unexpected(std::string("refused"));
            }
            return vouchedAs(identifier);
        },
        2);
    const x::PeerIdentity application{100, 1000, 1000, 5};

    ASSERT_TRUE(voucher(application, "com.quenlith.app"));
    ASSERT_EQ(voucher(application, "com.quenlith.app"), vouchedAs("com.quenlith.app"));
    EXPECT_EQ(asked, 1) << "the same process and program again";

    EXPECT_TRUE(voucher(application, "com.quenlith.runtime"));
    EXPECT_EQ(asked, 2) << "another program";

    refuse = true;
    const x::PeerIdentity reused{100, 1000, 1000, 6};
    EXPECT_FALSE(voucher(reused, "com.quenlith.app")) << "a new process on the pid is not the one vouched for";
    EXPECT_FALSE(voucher(reused, "com.quenlith.app")) << "a refusal is asked again";
    EXPECT_EQ(asked, 4);

    refuse = false;
    EXPECT_TRUE(voucher(reused, "com.quenlith.app")); // the memory was full: it starts afresh
    EXPECT_TRUE(voucher(application, "com.quenlith.app"));
    EXPECT_EQ(asked, 6);

    EXPECT_FALSE(x::rememberingVoucher({})(application, "com.quenlith.app")) << "no voucher refuses";
}

} // namespace
