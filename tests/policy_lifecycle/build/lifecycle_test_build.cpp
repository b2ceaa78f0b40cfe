// A small lifecycle build for the tests: it carries the seal section, so a test can seal a copy of it
// with objcopy, sign the copy, and run it under its own root. It prints one JSON line:
//   seal                          {"seal": hex of the section's bytes, or null}
//   manifest <resources>          the loaded manifest, or the error
//   descriptor <resources> 0|1    the loaded descriptor (legacy flag), or the error
//   run <action>                  the lifecycle tool's run of the action from the build's own folder:
//                                 {"status": its exit status, "log": its log lines}
#include <iostream>
#include <string>

#include "platform/codesign/code_signing.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/layout/layout.hpp"
#include "platform/log/logger.hpp"
#include "policy_lifecycle/policy_lifecycle_client.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_product_manifest.hpp"
#include "policy_lifecycle/policy_product_seal.hpp"

QUENLITH_DEFINE_PRODUCT_SEAL();

namespace {

using quenlith::lifecycle::PolicyLifecycleError;
using quenlith::lifecycle::PolicyProductManifest;
using Value = nlohmann::json;

Value failure(const PolicyLifecycleError& error) {
    return Value{{"ok", false}, {"code", std::string(error.logCode())}, {"message", error.message}};
}

Value manifestJSON(const PolicyProductManifest& m) {
    return Value{{"digest", m.digest},
                 {"daemonSHA256", m.daemonSHA256},
                 {"plistSHA256", m.plistSHA256},
                 {"applicationTreeSHA256", m.applicationTreeSHA256},
                 {"serviceBuild", m.serviceBuild},
                 {"applicationBuild", m.applicationBuild},
                 {"applicationBytes", m.applicationBytes},
                 {"runtimeTreeSHA256", m.runtimeTreeSHA256},
                 {"runtimeBytes", m.runtimeBytes},
                 {"dataBytes", m.data.size()}};
}

template <class T>
Value optionalJSON(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

} // namespace

int main(int argc, char** argv) {
    namespace lifecycle = quenlith::lifecycle;
    const std::string command = argc > 1 ? argv[1] : "";
    const auto layout = quenlith::platform::layout::Layout::fromEnvironment();
    const quenlith::platform::codesign::CodeSigning signing(layout);
    Value out;
    if (command == "seal" && argc == 2) {
        const auto seal = PolicyProductManifest::sealedDigest();
        out = Value{{"ok", true}, {"seal", seal ? Value(quenlith::platform::crypto::hexLower(*seal)) : Value(nullptr)}};
    } else if (command == "manifest" && argc == 3) {
        const auto manifest = PolicyProductManifest::load(argv[2], signing);
        out = manifest ? Value{{"ok", true}, {"manifest", manifestJSON(*manifest)}} : failure(manifest.error());
    } else if (command == "descriptor" && argc == 4) {
        const auto d = lifecycle::PolicyLifecycleClient::loadDescriptor(argv[2], std::string(argv[3]) == "1", signing);
        if (d) {
            out = Value{{"ok", true},
                        {"operation", std::string(quenlith::policy::toString(d->operation))},
                        {"packageIdentifier", d->packageIdentifier},
                        {"build", d->build},
                        {"declarationSHA256", d->declarationSHA256},
                        {"clientCDHash", d->clientCDHash},
                        {"daemonSHA256", optionalJSON(d->daemonSHA256)},
                        {"plistSHA256", optionalJSON(d->plistSHA256)},
                        {"productManifest", d->productManifest ? manifestJSON(*d->productManifest) : Value(nullptr)},
                        {"productRemoval", d->productRemoval}};
        } else {
            out = failure(d.error());
        }
    } else if (command == "run" && argc == 3) {
        // The lifecycle tool's own run of `action`, as the package's script starts it, its log kept.
        auto sink = std::make_shared<quenlith::platform::log::CapturingSink>();
        lifecycle::PolicyLifecycleClientContext context;
        context.layout = layout;
        context.logSink = sink;
        const int status = lifecycle::PolicyLifecycleClient::run(argv[2], false, context);
        out = Value{{"ok", true}, {"status", status}, {"log", sink->messages()}};
    } else {
        std::cerr << "usage: lifecycle_test_build seal | manifest <resources> | descriptor <resources> 0|1 | "
                     "run <action>\n";
        return 64;
    }
    std::cout << out.dump() << "\n";
    return 0;
}
