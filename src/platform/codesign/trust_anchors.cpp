/*
 * Reads and writes the list of trust anchors as one canonical JSON document. Loading passes the
 * bytes of a controlled file read to parseTrustFile, which accepts the document as a whole or not
 * at all. Installing serialises the anchors, writes them to a temporary file beside the target and
 * renames that into place. Both directions start from the file's path relative to the layout's
 * root.
 */
#include "platform/codesign/trust_anchors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign/document_fields.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/controlled_file.hpp"
#include "platform/fs/io.hpp"

namespace quenlith::platform::codesign {
namespace {

constexpr std::size_t kMaximumTrustFileBytes = 1 << 20;
constexpr std::size_t kMaximumAnchors = 64;

std::string errnoText(int error) { return std::strerror(error); }

// The trust file's path relative to the root, as components.
std::vector<std::string> relativeComponents(const layout::Layout& layout) {
    // The comparison is purely textual, so no symbolic link is resolved here. With root "/srv" and
    // file "/srv/etc/a.json" the result is "etc", "a.json"; a file path equal to the root gives
    // only ".", which is dropped, and the callers refuse the empty list.
    const auto relative = layout.trustAnchors().lexically_relative(layout.root());
    std::vector<std::string> components;
    for (const auto& part : relative) {
        if (!part.empty() && part != ".") {
            components.push_back(part.string());
        }
    }
    return components;
}

} // namespace

std::string trustFileDocument(const std::vector<TrustAnchor>& anchors) {
    json::Value list = json::Value::array();
    for (const auto& anchor : anchors) {
        list.push_back(trustAnchorJSON(anchor));
    }
    return detail::canonicalBytes(json::Value{{"anchors", std::move(list)}}).value_or(std::string());
}

std::expected<std::vector<TrustAnchor>, std::string> parseTrustFile(std::string_view bytes) {
    auto document = detail::parseCanonicalObject(bytes);
    // The order of the tests matters: the document is dereferenced only once it has parsed, and
    // "anchors" is looked up only once it is known to be the sole key.
    if (!document || !json::hasExactKeys(*document, {"anchors"}) || !(*document)["anchors"].is_array()) {
        return std::unexpected("the trust file is not a canonical {\"anchors\": [...]} document");
    }
    const auto& list = (*document)["anchors"];
    // Exactly 64 entries pass and 65 fail, before any entry is decoded.
    if (list.size() > kMaximumAnchors) {
        return std::unexpected("the trust file names more than 64 anchors");
    }
    std::vector<TrustAnchor> anchors;
    for (const auto& entry : list) {
        if (!json::hasExactKeys(entry, {"public_key", "subject"})) {
            return std::unexpected("a trust anchor has other keys than public_key and subject");
        }
        auto key = detail::base64Field(entry, "public_key", 32);
        auto subject = detail::stringField(entry, "subject");
        // One bad entry fails the whole file rather than being skipped, so a caller never works
        // with a partial list.
        if (!key || !subject || !isCertificateSubject(*subject)) {
            return std::unexpected("a trust anchor is invalid");
        }
        anchors.push_back(TrustAnchor{std::move(*subject), std::move(*key)});
    }
    // Anchors keep the order of the file and duplicates stay; an empty array is valid and gives an
    // empty vector.
    return anchors;
}

std::expected<std::vector<TrustAnchor>, std::string> loadTrustAnchors(const layout::Layout& layout) {
    if (relativeComponents(layout).empty()) {
        return std::unexpected("the trust file lies outside the root");
    }
    auto bytes = fs::readControlledFile(layout.root(), layout.trustAnchors().lexically_relative(layout.root()),
                                        kMaximumTrustFileBytes);
    // A failed read is an error with its reason, which keeps it distinct from a valid file that
    // lists no anchors.
    if (!bytes) {
        return std::unexpected("the trust file does not count: " + bytes.error());
    }
    return parseTrustFile(*bytes);
}

std::expected<void, std::string> installTrustAnchors(const layout::Layout& layout,
                                                     const std::vector<TrustAnchor>& anchors) {
    const auto components = relativeComponents(layout);
    if (components.empty()) {
        return std::unexpected("the trust file lies outside the root");
    }
    auto current = fs::openDirectory(layout.root().string());
    if (!current) {
        return std::unexpected("the root folder cannot be opened: " + errnoText(current.error()));
    }
    // The last component is the file itself, so the loop stops one short: "etc", "quenlith",
    // "trust-anchors.json" makes two folders, and a single component makes none.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        auto made = fs::mkdirAt(current->get(), components[i], 0755);
        // A folder that already exists is fine and keeps the mode it has; 0755 applies only to
        // folders created here.
        if (!made && made.error() != EEXIST) {
            return std::unexpected("cannot create " + components[i] + ": " + errnoText(made.error()));
        }
        auto next = fs::openDirectoryAt(current->get(), components[i]);
        if (!next) {
            return std::unexpected("cannot open " + components[i] + ": " + errnoText(next.error()));
        }
        // From here on names are resolved inside the folder just opened, not by walking the full
        // path again.
        current = std::move(next);
    }
    // The temporary file sits in the target's own folder because a rename is atomic only within
    // one file system. The random UUID keeps two installs running at once from sharing a name.
    const std::string temporary = "." + components.back() + "." + crypto::randomUUID() + ".tmp";
    auto file = fs::openAt(current->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file) {
        return std::unexpected("cannot create the trust file: " + errnoText(file.error()));
    }
    // Used only once the temporary file exists, so that each later failure removes it. The error
    // number comes in by value, so the unlink cannot change what is reported.
    auto fail = [&](const std::string& what, int error) -> std::expected<void, std::string> {
        (void)fs::unlinkAt(current->get(), temporary);
        return std::unexpected(what + ": " + errnoText(error));
    };
    // The mode given at creation is reduced by the process's umask (077 would leave 0600), so it
    // is set again explicitly.
    if (auto r = fs::changeMode(file->get(), 0644); !r) {
        return fail("cannot set the trust file's mode", r.error());
    }
    if (auto r = fs::writeAll(file->get(), trustFileDocument(anchors)); !r) {
        return fail("cannot write the trust file", r.error());
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (auto r = fs::sync(file->get()); !r) {
        return fail("cannot flush the trust file", r.error());
    }
    file->reset();
    if (auto r = fs::renameAt(current->get(), temporary, current->get(), components.back()); !r) {
        return fail("cannot put the trust file in place", r.error());
    }
    (void)fs::sync(current->get());
    // The new file is already in place here, so a failed sync of the folder is not reported as a
    // failed install.
    return {};
}

} // namespace quenlith::platform::codesign
