/*
 * Writes and reads the one-element XML document that holds a package's identifier, version and
 * install location. parsePackageInfo checks the size, the XML, the document type, the root element
 * and then the attributes, and stops at the first failure. It applies the two predicates itself,
 * whereas packageInfoDocument only escapes what it is given, so its caller must validate the
 * fields first.
 */
#include "platform/packages/package_info.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>

#include "platform/text/xml_escape.hpp"

namespace quenlith::platform::packages {
namespace {

PackageError invalid(const std::string& message) {
    return PackageError{PackageErrorCode::invalidPackageInfo, "the PackageInfo is invalid: " + message};
}

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// libxml2 returns an allocated copy, which is freed here once it is in a string. An absent
// attribute gives nullopt, while an empty one gives an empty string.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

} // namespace

bool isPackageIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 255) {
        return false;
    }
    // Plain range comparisons keep the result independent of the locale. "com.example-2" passes,
    // but ".example" fails on its first character and "a/b" on the slash.
    auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alphanumeric(text.front())) {
        return false;
    }
    for (char c : text) {
        if (!alphanumeric(c) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

bool isPackageVersion(std::string_view text) {
    if (text.empty() || text.size() > 255) {
        return false;
    }
    for (unsigned char c : text) {
        // Accepts printable ASCII without the space: "1.0-b2" passes and "1 0" does not. Quotes
        // and angle brackets pass too, which is why the document writer has to escape the version.
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

std::string packageInfoDocument(const PackageInfo& info) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info identifier=\"";
    text::appendXmlEscaped(out, info.identifier);
    out += "\" version=\"";
    text::appendXmlEscaped(out, info.version);
    out += "\" install-location=\"";
    text::appendXmlEscaped(out, info.installLocation);
    out += "\"/>\n";
    return out;
}

std::expected<PackageInfo, PackageError> parsePackageInfo(std::string_view bytes) {
    // Checking first spares the parser large input and keeps the conversion of the size to int
    // exact.
    if (bytes.size() > kMaximumPackageInfoBytes) {
        return std::unexpected(invalid("it is larger than 65536 bytes"));
    }
    // No network, no entity expansion, no document type loading; a document type is refused below.
    std::unique_ptr<xmlDoc, DocumentFree> document(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "PackageInfo", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!document) {
        return std::unexpected(invalid("it is not well-formed XML"));
    }
    // Even a bare DOCTYPE declaration creates an internal subset, so it is refused here.
    if (document->intSubset != nullptr || document->extSubset != nullptr) {
        return std::unexpected(invalid("it declares a document type"));
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    // The namespace test refuses a pkg-info element that declares a default namespace, although
    // its local name matches.
    if (root == nullptr || root->ns != nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("pkg-info")) != 0) {
        return std::unexpected(invalid("its root element is not pkg-info"));
    }
    PackageInfo info;
    auto identifier = attribute(root, "identifier");
    if (!identifier || !isPackageIdentifier(*identifier)) {
        return std::unexpected(invalid("the identifier is missing or invalid"));
    }
    info.identifier = std::move(*identifier);
    auto version = attribute(root, "version");
    if (!version || !isPackageVersion(*version)) {
        return std::unexpected(invalid("the version is missing or invalid"));
    }
    info.version = std::move(*version);
    // The location is optional and taken as it stands: without it the field keeps its default, and
    // a caller that needs a particular value has to compare it.
    if (auto location = attribute(root, "install-location")) {
        info.installLocation = std::move(*location);
    }
    return info;
}

} // namespace quenlith::platform::packages
