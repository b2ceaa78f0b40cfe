#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/layout/layout.hpp"
#include "platform/packages/package_error.hpp"

namespace quenlith::platform::packages {

// Where the package installer keeps its receipts (outside the product's state folder, which a removal
// deletes), one property list per package: "<identifier>.plist".
inline constexpr std::string_view kReceiptsFolder = "/var/lib/quenlith-installer/receipts";
// The installer's own folder: its lock and its private work folders.
inline constexpr std::string_view kInstallerFolder = "/var/lib/quenlith-installer";

// What a receipt records: the package, its version, where it installed and when.
struct PackageReceipt {
    std::string identifier;
    std::string version;
    std::string installLocation = "/";
    std::int64_t installTime = 0; // seconds since 1970
    friend bool operator==(const PackageReceipt&, const PackageReceipt&) = default;
};

// The receipts of the installed packages, in the Layout's receipts folder. Reads need no privilege;
// recording and forgetting need the folder's owner (root).
class ReceiptStore {
public:
    explicit ReceiptStore(layout::Layout layout) : layout_(std::move(layout)) {}

    // The receipt of `identifier`; no value when there is none (an identifier that cannot name a
    // receipt has none). An unreadable or malformed receipt is an error.
    std::expected<std::optional<PackageReceipt>, PackageError> find(std::string_view identifier) const;
    // Writes the receipt atomically, replacing an earlier one (folders made 0755 as needed).
    std::expected<void, PackageError> record(const PackageReceipt& receipt) const;
    // Removes the receipt: true when one was removed, false when there was none.
    std::expected<bool, PackageError> forget(std::string_view identifier) const;

    std::filesystem::path folder() const { return layout_.resolve(kReceiptsFolder); }

private:
    layout::Layout layout_;
};

// The receipt as an XML property list, and back.
std::string receiptDocument(const PackageReceipt& receipt);
std::expected<PackageReceipt, PackageError> parseReceipt(std::string_view bytes);

} // namespace quenlith::platform::packages
