// Requirement texts arrive from session requests (designated requirements of identities): any text
// either parses, keeping its text, and evaluates without failing, or is refused with a message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/requirement.hpp"

namespace cs = quenlith::platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto requirement = cs::Requirement::parse(text);
    if (!requirement) {
        // A refusal has to carry both the invalidRequirement code and some message; either one
        // missing aborts.
        if (requirement.error().code != cs::CodeSigningErrorCode::invalidRequirement || requirement.error().message.empty()) {
            std::abort();
        }
        return 0;
    }
    // The comparison is byte for byte, so a parser that trimmed or normalised the text it keeps
    // would abort here.
    if (requirement->text() != text) {
        std::abort();
    }
    // Evaluation runs against code with every kind of field set here, against platform code with
    // nothing else filled in, and against an empty description, so absent fields are met too. The
    // answers are dropped because an arbitrary requirement may hold or not.
    cs::CodeInformation signedCode;
    signedCode.format = cs::CodeFormat::bundle;
    signedCode.identifier = "com.quenlith.app";
    signedCode.teamIdentifier = "7QK2M5ZR9W";
    signedCode.cdhash = std::string(32, '\x11');
    signedCode.leafCertificate =
        cs::Certificate{"Developer ID Application: Q (7QK2M5ZR9W)", "7QK2M5ZR9W", cs::CertificateKind::developerIDApplication, {}};
    signedCode.anchor = cs::TrustAnchor{"Anchor", std::string(32, 'a')};
    cs::CodeInformation platformCode;
    platformCode.platform = true;
    (void)requirement->isSatisfiedBy(signedCode);
    (void)requirement->isSatisfiedBy(platformCode);
    (void)requirement->isSatisfiedBy(cs::CodeInformation{});
    return 0;
}
