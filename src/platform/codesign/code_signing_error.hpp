#pragma once

#include <string>

namespace quenlith::platform::codesign {

// Why a code object could not be read, signed, or did not pass a check.
enum class CodeSigningErrorCode {
    notFound,           // no such file, or no such process
    accessDenied,       // the file or the process image may not be read by this process
    notSigned,          // the code carries no signature of ours
    unsupportedCode,    // signing: not an ELF executable, or a bundle without its Info.plist
    alreadySigned,      // signing without --force over an existing signature
    malformedSignature, // the signature data does not decode, is not canonical, or is inconsistent
    untrustedSigner,    // the certificate is not certified by an anchor of the trust file
    invalidSignature,   // an Ed25519 signature does not verify
    resourceModified,   // a sealed file's content or mode differs (Info.plist and the executable too)
    resourceMissing,    // a sealed file is gone
    resourceAdded,      // a file or folder that the signature does not seal
    unsafeEntry,        // a symbolic link or another non-regular entry, or a tree beyond its bounds
    nestedCodeInvalid,  // signed code nested in a bundle does not validate on its own
    processChanged,     // the process ended or its image changed while it was checked
    invalidRequirement, // the requirement text does not parse
    requirementNotMet,  // valid code that does not satisfy the requirement
    ticketMissing,      // no notarisation ticket is stapled to the bundle
    ticketInvalid,      // the stapled ticket does not decode, names other code, or no trust anchor signed it
    ioError,            // a read or write failed
};

struct CodeSigningError {
    CodeSigningErrorCode code = CodeSigningErrorCode::ioError;
    std::string message;
    friend bool operator==(const CodeSigningError&, const CodeSigningError&) = default;
};

// The code's snake_case name ("resource_modified"), for logs and tests.
const char* codeSigningErrorName(CodeSigningErrorCode code);

} // namespace quenlith::platform::codesign
