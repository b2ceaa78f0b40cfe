#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/codesign/code_signing.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/json/value.hpp"
#include "policy_lifecycle/policy_lifecycle_descriptor.hpp"
#include "policy_lifecycle/policy_service_transaction_error.hpp"
#include "support/product_group.hpp"
#include "support/temp_root.hpp"
#include "support/text_file.hpp"

namespace quenlith::lifecycle {
// Readable codes in test failures.
inline void PrintTo(const PolicyLifecycleError& error, std::ostream* out) {
    *out << error.logCode() << " (" << error.message << ")";
}
} // namespace quenlith::lifecycle

namespace quenlith::testing::lifecycle {

namespace fs = std::filesystem;
using Value = platform::json::Value;
using quenlith::lifecycle::PolicyServiceTransactionError;

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// A service-only update package's descriptor: build 47, its digests runs of one letter ("a"
// declaration, "b" client, "c" daemon, "d" property list).
inline quenlith::lifecycle::PolicyLifecycleDescriptor serviceUpdateDescriptor() {
    quenlith::lifecycle::PolicyLifecycleDescriptor d;
    d.operation = quenlith::lifecycle::PolicyLifecycleOperation::update;
    d.packageIdentifier = "com.quenlith.pkg.policy-service";
    d.build = 47;
    d.declarationSHA256 = std::string(64, 'a');
    d.clientCDHash = std::string(64, 'b');
    d.daemonSHA256 = std::string(64, 'c');
    d.plistSHA256 = std::string(64, 'd');
    return d;
}

// `mode` exactly (no umask), parents created as 0755.
void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0644);
void makeDirectory(const fs::path& path, mode_t mode = 0755);
void appendTo(const fs::path& path, const std::string& bytes);

// The error code of a failed result, or "ok".
template <class R>
std::string codeOf(const R& result) {
    return result ? std::string("ok") : std::string(result.error().logCode());
}

// A temporary root with a trust anchor of its own and an identity of the maker's team, so code signed
// here satisfies the product's requirements under this root.
class LifecycleFixture {
public:
    LifecycleFixture();

    const fs::path& root() const { return root_.path(); }
    platform::layout::Layout layout() const { return root_.layout(); }
    platform::codesign::CodeSigning signing() const { return platform::codesign::CodeSigning(root_.layout()); }

    void sign(const fs::path& path, const std::string& identifier) const;
    void sign(const fs::path& path, const std::string& identifier, const platform::codesign::SigningIdentity& identity) const;
    // An identity of another team under the same anchor.
    platform::codesign::SigningIdentity otherTeam() const;

    // An unsigned bundle "<path>" with Contents/Info.plist (CFBundleVersion `version`), a small program
    // as its main executable and a resource.
    void makeBundle(const fs::path& bundle, const std::string& identifier, const std::string& version = "12") const;

    // The resources of a product package below `resources`: the candidate application (with its
    // runtime agent inside, both signed), the signed daemon, the plist, the legacy service declaration
    // and, last, the canonical "ProductManifest.json" (returned as a value).
    Value makeProductResources(const fs::path& resources) const;
    // Writes `manifest` as the package's "ProductManifest.json" (canonical with one line feed unless
    // `bytes` are given), root-owned 0644; answers the bytes written.
    std::string writeManifest(const fs::path& resources, const Value& manifest) const;

    // A copy of the test lifecycle build at `path`, its seal section set to `seal` (64 bytes) when
    // given, then signed with `identifier`.
    void installTestBuild(const fs::path& path, const std::optional<std::string>& seal,
                          const std::string& identifier = "com.quenlith.product-lifecycle") const;
    // Runs a test build under this root; its one line of output as JSON.
    Value runTestBuild(const fs::path& build, const std::vector<std::string>& arguments) const;

private:
    TempRoot root_;
    platform::codesign::AnchorKey anchor_;
    platform::codesign::SigningIdentity identity_;
};

// The canonical declarations of this product, as values to edit and as bytes.
Value serviceDeclaration();
Value removalDeclaration();
Value productRemovalDeclaration();
std::string canonicalLine(const Value& value);

} // namespace quenlith::testing::lifecycle
