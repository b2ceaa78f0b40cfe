#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/codesign/code_information.hpp"
#include "platform/codesign/code_signing_error.hpp"

namespace quenlith::platform::codesign {

// A code requirement in the subset of the requirement language this system uses:
//   anchor apple                        platform code
//   anchor apple generic                code that chains to a trust anchor (platform code and vouched
//                                       browsers too)
//   identifier "x"  |  identifier x     the signing identifier (also written "identifier = ...")
//   cdhash H"<64 hex digits>"           the code directory hash (40 digits parse, never match)
//   certificate <leaf|root|N>[subject.OU] = "x"
//   certificate <leaf|root|N>[field.<oid>]   a certificate carries the marker field: the leaf of a
//                                       Developer ID Application certificate has
//                                       1.2.840.113635.100.6.1.13, the certificate above it
//                                       1.2.840.113635.100.6.2.6
//   a and b, a or b ("and" binds tighter), ( ... )
// Anything else is refused when parsing; a requirement never passes by not being understood.
class Requirement {
public:
    // At most 4096 bytes and 32 levels of parentheses.
    static std::expected<Requirement, CodeSigningError> parse(std::string_view text);

    bool isSatisfiedBy(const CodeInformation& code) const;
    const std::string& text() const { return text_; }

    struct Node;

private:
    Requirement(std::string text, std::shared_ptr<const Node> root) : text_(std::move(text)), root_(std::move(root)) {}
    std::string text_;
    std::shared_ptr<const Node> root_;
};

// The designated requirement of code signed with `identifier` by the team `teamIdentifier`:
// identifier "<identifier>" and anchor apple generic and certificate leaf[subject.OU] = "<team>".
std::string designatedRequirement(std::string_view identifier, std::string_view teamIdentifier);

} // namespace quenlith::platform::codesign
