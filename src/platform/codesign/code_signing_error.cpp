/*
 * Turns an error code into a fixed snake_case name through a single switch, with no state and no
 * allocation, so it can be called from any thread and at any point.
 */
#include "platform/codesign/code_signing_error.hpp"

namespace quenlith::platform::codesign {

// The result is never null and points to a string literal, so it stays valid for the whole run and
// must not be freed.
const char* codeSigningErrorName(CodeSigningErrorCode code) {
    // Without a default label, compilers that check enum switches can report an enumerator added
    // later without a name here.
    switch (code) {
    case CodeSigningErrorCode::notFound:
        return "not_found";
    case CodeSigningErrorCode::accessDenied:
        return "access_denied";
    case CodeSigningErrorCode::notSigned:
        return "not_signed";
    case CodeSigningErrorCode::unsupportedCode:
        return "unsupported_code";
    case CodeSigningErrorCode::alreadySigned:
        return "already_signed";
    case CodeSigningErrorCode::malformedSignature:
        return "malformed_signature";
    case CodeSigningErrorCode::untrustedSigner:
        return "untrusted_signer";
    case CodeSigningErrorCode::invalidSignature:
        return "invalid_signature";
    case CodeSigningErrorCode::resourceModified:
        return "resource_modified";
    case CodeSigningErrorCode::resourceMissing:
        return "resource_missing";
    case CodeSigningErrorCode::resourceAdded:
        return "resource_added";
    case CodeSigningErrorCode::unsafeEntry:
        return "unsafe_entry";
    case CodeSigningErrorCode::nestedCodeInvalid:
        return "nested_code_invalid";
    case CodeSigningErrorCode::processChanged:
        return "process_changed";
    case CodeSigningErrorCode::invalidRequirement:
        return "invalid_requirement";
    case CodeSigningErrorCode::requirementNotMet:
        return "requirement_not_met";
    case CodeSigningErrorCode::ticketMissing:
        return "ticket_missing";
    case CodeSigningErrorCode::ticketInvalid:
        return "ticket_invalid";
    case CodeSigningErrorCode::ioError:
        return "io_error";
    }
    // Reached when the value equals no enumerator above, for instance an integer cast to the enum;
    // without this return, control would run off the end of a non-void function, which is
    // undefined behaviour. The text equals that of ioError, so the name alone can't tell the two
    // apart.
    return "io_error";
}

} // namespace quenlith::platform::codesign
