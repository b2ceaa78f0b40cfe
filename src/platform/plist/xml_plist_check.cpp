#include "platform/plist/xml_plist_check.hpp"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/plist/xml_plist_tags.hpp"
#include "platform/text/xml_escape.hpp"

namespace quenlith::platform::plist {
namespace {

struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

enum class Element { plist, container, text };

// The elements of a property list and what each holds.
std::optional<Element> elementNamed(std::string_view name) {
    if (name == "plist") {
        return Element::plist;
    }
    if (name == "dict" || name == "array") {
        return Element::container;
    }
    constexpr std::array<std::string_view, 8> texts = {"key", "string", "integer", "real",
                                                       "date", "data",   "true",    "false"};
    for (const auto text : texts) {
        if (name == text) {
            return Element::text;
        }
    }
    return std::nullopt;
}

std::string_view view(const xmlChar* text) {
    return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

bool xmlWhiteSpace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A document type may name its definition; one that declares anything (entities above all) is refused.
// (The current node, not the document: asking for the document keeps the reader from freeing it.)
bool declaresNothing(xmlTextReader* reader) {
    const xmlNode* node = xmlTextReaderCurrentNode(reader);
    return node == nullptr || node->type != XML_DTD_NODE || node->children == nullptr;
}

} // namespace

std::expected<std::string, std::string> normalisedXmlPlist(std::string_view bytes, const PlistLimits& limits) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected("it is too large for the XML reader");
    }
    // The reader's work per tag grows with the square of its attributes: what it would take that long
    // over is refused first, by a look at the bytes that costs each byte once.
    if (auto tags = checkXmlPlistTags(bytes, limits); !tags) {
        return std::unexpected(std::move(tags.error()));
    }
    // No network, no external definitions, no entity substitution: a reference stays a node and is
    // refused below. The bytes are UTF-8 whatever the declaration says, as the look above took them: in
    // another encoding its markup could hide from that look.
    std::unique_ptr<xmlTextReader, ReaderFree> reader(xmlReaderForMemory(
        bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC));
    if (!reader) {
        return std::unexpected("the XML reader cannot be made");
    }
    std::string out;
    out.reserve(bytes.size());
    // The open elements; the values among them are the containers above the next value.
    std::vector<Element> open;
    std::size_t containers = 0;
    std::size_t values = 0;
    std::size_t textBytes = 0;
    bool seenRoot = false;
    int status = 0;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
        case XML_READER_TYPE_ELEMENT: {
            const auto name = view(xmlTextReaderConstLocalName(reader.get()));
            const auto element = elementNamed(name);
            if (!element || xmlTextReaderConstNamespaceUri(reader.get()) != nullptr ||
                xmlTextReaderConstPrefix(reader.get()) != nullptr) {
                return std::unexpected(fmt::format("it holds an element <{}> no property list has", name));
            }
            if (!open.empty() && open.back() == Element::text) {
                return std::unexpected(fmt::format("an element <{}> stands inside a text value", name));
            }
            if (*element == Element::plist && (seenRoot || !open.empty())) {
                return std::unexpected("a <plist> element stands inside another value");
            }
            seenRoot = true;
            if (*element != Element::plist) {
                if (containers > limits.maximumDepth) {
                    return std::unexpected(fmt::format("it nests deeper than {} levels", limits.maximumDepth));
                }
                if (++values > limits.maximumValues) {
                    return std::unexpected(fmt::format("it holds more than {} values", limits.maximumValues));
                }
            }
            const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            out.append("<").append(name).append(empty ? "/>" : ">");
            if (!empty) {
                open.push_back(*element);
                containers += *element == Element::container ? 1 : 0;
            }
            break;
        }
        case XML_READER_TYPE_END_ELEMENT: {
            if (open.empty()) {
                return std::unexpected("it closes an element it never opened");
            }
            containers -= open.back() == Element::container ? 1 : 0;
            open.pop_back();
            out.append("</").append(view(xmlTextReaderConstLocalName(reader.get()))).append(">");
            break;
        }
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
            const auto value = view(xmlTextReaderConstValue(reader.get()));
            if (open.empty() || open.back() != Element::text) {
                if (!xmlWhiteSpace(value)) {
                    return std::unexpected("it holds text beside the values of a dictionary or an array");
                }
                break;
            }
            textBytes += value.size();
            if (textBytes > limits.maximumExpandedBytes) {
                return std::unexpected(
                    fmt::format("it holds more than {} bytes of text", limits.maximumExpandedBytes));
            }
            text::appendXmlEscaped(out, value);
            break;
        }
        case XML_READER_TYPE_DOCUMENT_TYPE:
            if (!declaresNothing(reader.get())) {
                return std::unexpected("its document type declares entities or other definitions");
            }
            break;
        case XML_READER_TYPE_ENTITY_REFERENCE:
            return std::unexpected("it refers to an entity");
        default:
            // Comments and processing instructions are left out.
            break;
        }
    }
    if (status != 0 || !seenRoot || !open.empty()) {
        return std::unexpected("it is not well-formed XML");
    }
    return out;
}

} // namespace quenlith::platform::plist
