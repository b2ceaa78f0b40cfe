/*
 * Keeps one property list per installed package, named after its identifier, in the receipts
 * folder, and converts between those files and PackageReceipt. ReceiptStore's methods check the
 * identifier before building a file name from it, then work relative to a descriptor from
 * openFolder. Only record may create the folders; find and forget treat a missing folder as having
 * no receipt. Writing goes through a temporary file and a rename, so a reader sees either the old
 * receipt or the new one.
 */
#include "platform/packages/receipts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/crypto/random.hpp"
#include "platform/fs/at.hpp"
#include "platform/fs/io.hpp"
#include "platform/packages/package_info.hpp"
#include "platform/plist/bounded_plist.hpp"

namespace quenlith::platform::packages {
namespace {

// Bounds both the file read in ReceiptStore::find and the property list parsed in parseReceipt.
constexpr std::size_t kMaximumReceiptBytes = 65536;

using Plist = plist::PlistPtr;

std::string fileName(std::string_view identifier) { return std::string(identifier) + ".plist"; }

// The item still belongs to the dictionary, while the string getter allocates a copy that must be
// freed here. A missing key and a value of another type both give nullopt.
std::optional<std::string> stringItem(plist_t dictionary, const char* key) {
    plist_t item = plist_dict_get_item(dictionary, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) {
        return std::nullopt;
    }
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    std::free(value);
    return text;
}

// Opens the receipts folder, making it and the installer's folder (0755) when `create` is set.
fs::Result<fs::UniqueFd> openFolder(const std::filesystem::path& folder, bool create) {
    auto fd = fs::openDirectory(folder.string());
    // Only a missing folder leads on to creation; any other failure, such as EACCES, goes back to
    // the caller unchanged.
    if (fd || fd.error() != ENOENT || !create) {
        return fd;
    }
    // Errors are dropped here and in the loop because the last open reports whether the folder is
    // usable.
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path().parent_path(), ignored);
    // The parent comes first, since mkdir makes one level only. The mode is set again after a
    // successful mkdir because the umask may have narrowed it: under 077, 0755 becomes 0700. A
    // folder that already existed keeps its mode.
    for (const auto& path : {folder.parent_path(), folder}) {
        if (::mkdir(path.c_str(), 0755) == 0) {
            if (auto made = fs::openDirectory(path.string())) {
                (void)fs::changeMode(made->get(), 0755);
            }
        }
    }
    // Also succeeds when another process made the folder in the meantime and mkdir failed with
    // EEXIST.
    return fs::openDirectory(folder.string());
}

} // namespace

std::string receiptDocument(const PackageReceipt& receipt) {
    // Each node set below passes to the dictionary and is freed with it; the XML buffer is a
    // separate allocation with its own release call.
    Plist dictionary(plist_new_dict());
    plist_dict_set_item(dictionary.get(), "PackageIdentifier", plist_new_string(receipt.identifier.c_str()));
    plist_dict_set_item(dictionary.get(), "PackageVersion", plist_new_string(receipt.version.c_str()));
    plist_dict_set_item(dictionary.get(), "InstallPrefixPath", plist_new_string(receipt.installLocation.c_str()));
    plist_dict_set_item(dictionary.get(), "InstallTime", plist_new_uint(static_cast<std::uint64_t>(receipt.installTime)));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dictionary.get(), &xml, &length);
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    if (xml != nullptr) {
        plist_to_xml_free(xml);
    }
    return text;
}

std::expected<PackageReceipt, PackageError> parseReceipt(std::string_view bytes) {
    auto read = plist::readPropertyList(bytes, plist::PlistLimits{.maximumBytes = kMaximumReceiptBytes});
    // A failed read becomes a null pointer, so unreadable input and a root that is not a
    // dictionary share the one test below.
    Plist dictionary = read ? std::move(*read) : nullptr;
    auto invalid = [] {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo, "the receipt is malformed"});
    };
    if (!dictionary || plist_get_node_type(dictionary.get()) != PLIST_DICT) {
        return invalid();
    }
    PackageReceipt receipt;
    auto identifier = stringItem(dictionary.get(), "PackageIdentifier");
    auto version = stringItem(dictionary.get(), "PackageVersion");
    auto location = stringItem(dictionary.get(), "InstallPrefixPath");
    plist_t time = plist_dict_get_item(dictionary.get(), "InstallTime");
    // The identifier must be well formed, but version and location need only be strings. The null
    // test on the time must stay ahead of the node type query, which relies on the short circuit.
    if (!identifier || !isPackageIdentifier(*identifier) || !version || !location || time == nullptr ||
        plist_get_node_type(time) != PLIST_UINT) {
        return invalid();
    }
    std::uint64_t seconds = 0;
    plist_get_uint_val(time, &seconds);
    receipt.identifier = std::move(*identifier);
    receipt.version = std::move(*version);
    receipt.installLocation = std::move(*location);
    receipt.installTime = static_cast<std::int64_t>(seconds);
    return receipt;
}

// An empty optional means no receipt exists, whether the identifier is invalid, the folder is
// missing or the file is missing. Errors are kept for a receipt that may exist but cannot be
// opened, read or parsed.
std::expected<std::optional<PackageReceipt>, PackageError> ReceiptStore::find(std::string_view identifier) const {
    if (!isPackageIdentifier(identifier)) {
        return std::optional<PackageReceipt>();
    }
    auto folder = openFolder(this->folder(), false);
    if (!folder) {
        if (folder.error() == ENOENT) {
            return std::optional<PackageReceipt>();
        }
        return std::unexpected(systemPackageError("cannot open the receipts folder", folder.error()));
    }
    auto bytes = fs::readFileAt(folder->get(), fileName(identifier), kMaximumReceiptBytes);
    if (!bytes) {
        if (bytes.error() == ENOENT) {
            return std::optional<PackageReceipt>();
        }
        return std::unexpected(systemPackageError("cannot read the receipt of " + std::string(identifier), bytes.error()));
    }
    auto receipt = parseReceipt(*bytes);
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    // The file name and the identifier inside must agree, so a receipt copied or renamed to
    // another package's name is an error, not an answer.
    if (receipt->identifier != identifier) {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo, "the receipt names another package"});
    }
    return std::optional<PackageReceipt>(std::move(*receipt));
}

std::expected<void, PackageError> ReceiptStore::record(const PackageReceipt& receipt) const {
    if (!isPackageIdentifier(receipt.identifier)) {
        return std::unexpected(PackageError{PackageErrorCode::invalidPackageInfo, "not a package identifier: " + receipt.identifier});
    }
    auto folder = openFolder(this->folder(), true);
    if (!folder) {
        return std::unexpected(systemPackageError("cannot open the receipts folder", folder.error()));
    }
    const std::string name = fileName(receipt.identifier);
    // Lies in the same folder as the final name, so the rename stays within one file system and
    // replaces the target in one step. The random part keeps simultaneous writers apart, and
    // O_EXCL refuses a name already taken.
    const std::string temporary = "." + name + "." + crypto::randomUUID();
    auto out = fs::openAt(folder->get(), temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) {
        return std::unexpected(systemPackageError("cannot write the receipt", out.error()));
    }
    // The contents are synced before the rename; otherwise a crash could leave the final name on a
    // file whose data never reached the disk. The mode is set explicitly because the umask applies
    // to the one given at creation.
    if (!fs::writeAll(out->get(), receiptDocument(receipt)) || !fs::changeMode(out->get(), 0644) || !fs::sync(out->get())) {
        (void)fs::unlinkAt(folder->get(), temporary);
        return std::unexpected(PackageError{PackageErrorCode::ioError, "cannot write the receipt"});
    }
    if (auto renamed = fs::renameAt(folder->get(), temporary, folder->get(), name); !renamed) {
        (void)fs::unlinkAt(folder->get(), temporary);
        return std::unexpected(systemPackageError("cannot write the receipt", renamed.error()));
    }
    (void)fs::sync(folder->get());
    // The receipt is already in place by now, so a failed sync of the folder is not reported.
    return {};
}

// Answers true only when a receipt was removed, and false when there was none, so forgetting the
// same package twice is not an error.
std::expected<bool, PackageError> ReceiptStore::forget(std::string_view identifier) const {
    if (!isPackageIdentifier(identifier)) {
        return false;
    }
    auto folder = openFolder(this->folder(), false);
    if (!folder) {
        if (folder.error() == ENOENT) {
            return false;
        }
        return std::unexpected(systemPackageError("cannot open the receipts folder", folder.error()));
    }
    if (auto removed = fs::unlinkAt(folder->get(), fileName(identifier)); !removed) {
        if (removed.error() == ENOENT) {
            return false;
        }
        return std::unexpected(systemPackageError("cannot forget " + std::string(identifier), removed.error()));
    }
    (void)fs::sync(folder->get());
    // The last receipt forgotten (a removed product's), the installer's folders go too when nothing else
    // is left in them.
    folder->reset();
    // rmdir refuses a folder that is not empty, so one remaining receipt keeps both folders. The
    // parent is tried only after its child is gone, and a refusal does not change the answer. A
    // later record makes the folders again through openFolder.
    if (::rmdir(this->folder().c_str()) == 0) {
        ::rmdir(this->folder().parent_path().c_str());
    }
    return true;
}

} // namespace quenlith::platform::packages
