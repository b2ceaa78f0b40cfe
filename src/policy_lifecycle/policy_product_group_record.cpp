/*
 * Reads, writes and removes a small JSON record of one group's name and optional id. All three
 * operations first walk to the record's folder through open directory descriptors, then act on the
 * file relative to the last one, so the folder that was checked is the folder that is used.
 * Reading accepts only the exact bytes that writing produces, and removal goes through the same
 * reading before it unlinks anything. Failures are raised inside lifecycleCatching and reach the
 * caller as a result.
 */
#include "policy_lifecycle/policy_product_group_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/at.hpp"
#include "platform/fs/directory_listing.hpp"
#include "platform/fs/io.hpp"
#include "platform/fs/replace_file.hpp"
#include "platform/json/integers.hpp"
#include "platform/json/object_keys.hpp"
#include "platform/json/parse.hpp"
#include "policy_lifecycle/policy_product_tree.hpp"

namespace quenlith::lifecycle::PolicyProductGroupRecords {
namespace {

namespace fs = platform::fs;

// Checked against the size from stat and passed again to the read, since the file could grow in
// between. A file of 4096 bytes passes the size check and one of 4097 is refused.
constexpr std::size_t kMaximumBytes = 4096;

std::string fileName() { return std::filesystem::path(canonicalPath).filename().string(); }

// The record's folder, reached one folder at a time from the root without following a link: root's
// (this process's) folder that nobody else may write. None when it does not exist; with `make`, the
// folders missing on the way are made root's 0755 (a temporary root may have no "etc" yet).
std::optional<fs::UniqueFd> openFolder(const platform::layout::Layout& layout, bool make) {
    const auto folder = path(layout).parent_path();
    auto current = fs::openDirectory(layout.root().string());
    if (!current) {
        raiseUnsafe(layout.root().string() + " cannot be opened");
    }
    auto walked = layout.root();
    // The walk takes the folder's parts below the root in order: for a root of "/" and a folder of
    // "/etc/quenlith" these are "etc", then "quenlith".
    for (const auto& part : folder.lexically_relative(layout.root().lexically_normal())) {
        const auto name = part.string();
        auto next = fs::openDirectoryAt(current->get(), name);
        if (!next && next.error() == ENOENT) {
            if (!make) {
                return std::nullopt;
            }
            // EEXIST is no failure, as another process may have made the folder since the open
            // above. The second open decides whether what is there can be used.
            if (auto made = fs::mkdirAt(current->get(), name, 0755); !made && made.error() != EEXIST) {
                raiseUnsafe((walked / name).string() + " cannot be made");
            }
            // Flushes the parent, so that the new folder's entry is on disk before anything is put
            // below it.
            if (!fs::sync(current->get())) {
                raiseUnsafe(walked.string() + " cannot be synced");
            }
            next = fs::openDirectoryAt(current->get(), name);
        }
        if (!next) {
            raiseUnsafe((walked / name).string() + " cannot be opened");
        }
        current = std::move(next);
        walked /= name;
    }
    // 022 holds the write bits of group and others: 0755 & 022 is 0 and passes, while 0775 & 022
    // is 020 and is refused.
    const auto st = fs::statFd(current->get());
    if (!st || st->st_uid != ::geteuid() || (st->st_mode & 022) != 0) {
        raiseUnsafe(folder.string() + " is not a folder of root's alone");
    }
    return std::move(*current);
}

// decode() compares against these bytes, so any change to the form written here makes records
// already on disk unreadable.
std::string encode(const PolicyProductGroupRecord& record) {
    platform::json::Value value = platform::json::Value::object();
    value["name"] = record.name;
    if (record.gid) {
        value["gid"] = static_cast<std::uint64_t>(*record.gid);
    }
    return require(PolicyProductTree::canonical(value, true));
}

std::optional<PolicyProductGroupRecord> decode(std::string_view bytes) {
    const auto value = platform::json::parse(bytes);
    if (!value || !value->is_object() ||
        !(platform::json::hasExactKeys(*value, {"name"}) || platform::json::hasExactKeys(*value, {"gid", "name"})) ||
        !(*value)["name"].is_string()) {
        return std::nullopt;
    }
    PolicyProductGroupRecord record{(*value)["name"].get<std::string>(), std::nullopt};
    if (value->contains("gid")) {
        // A gid that is present must be an integer that fits gid_t and is not 0. Otherwise the
        // whole record is refused, not read as one without an id.
        record.gid = platform::json::exactInteger<gid_t>((*value)["gid"]);
        if (!record.gid || *record.gid == 0) {
            return std::nullopt;
        }
    }
    // Encoding the parsed record again catches what parsing lets through: one extra space between
    // the keys gives different bytes and is refused.
    if (record.name.empty() || encode(record) != bytes) {
        return std::nullopt;
    }
    return record;
}

} // namespace

std::filesystem::path path(const platform::layout::Layout& layout) {
    return layout.resolve(canonicalPath).lexically_normal();
}

PolicyLifecycleResult<std::optional<PolicyProductGroupRecord>> read(const platform::layout::Layout& layout) {
    return lifecycleCatching([&]() -> std::optional<PolicyProductGroupRecord> {
        const auto folder = openFolder(layout, false);
        if (!folder) {
            return std::nullopt;
        }
        // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer. With it the
        // open returns and the S_ISREG check refuses the FIFO.
        auto file = fs::openAt(folder->get(), fileName(), O_RDONLY | O_NONBLOCK);
        if (!file && file.error() == ENOENT) {
            return std::nullopt;
        }
        // An open error other than ENOENT becomes a failed stat, so the check below reports both.
        const auto st = file ? fs::statFd(file->get()) : fs::Result<struct stat>(std::unexpected(file.error()));
        // The mask 07777 takes in the setuid, setgid and sticky bits, so 04644 is refused as well
        // as 0664.
        if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || st->st_nlink != 1 ||
            (st->st_mode & 07777) != mode || st->st_size > static_cast<off_t>(kMaximumBytes)) {
            raiseUnsafe(path(layout).string() + " is not the record Quenlith keeps of its group (root's file of mode "
                        "0644)");
        }
        const auto bytes = fs::readAll(file->get(), kMaximumBytes);
        const auto record = bytes ? decode(*bytes) : std::nullopt;
        if (!record) {
            raiseUnsafe(path(layout).string() + " does not hold a record of Quenlith's group");
        }
        return record;
    });
}

// The name must not be empty and the gid, when given, must not be 0, because read() refuses such a
// record afterwards.
PolicyLifecycleResult<void> write(const platform::layout::Layout& layout, const PolicyProductGroupRecord& record) {
    return lifecycleCatching([&] {
        const auto folder = openFolder(layout, true);
        if (auto written = fs::replaceFileAt(folder->get(), fileName(), encode(record), mode); !written) {
            raiseUnsafe(path(layout).string() + " cannot be written");
        }
    });
}

PolicyLifecycleResult<void> remove(const platform::layout::Layout& layout) {
    return lifecycleCatching([&] {
        // Opened without making folders, so removing a record that never existed leaves nothing
        // behind.
        const auto folder = openFolder(layout, false);
        if (!folder) {
            return;
        }
        // Only the record itself, as read() accepts it.
        require(read(layout));
        // ENOENT passes, so a run that finds no record still goes on to clear the leftovers below.
        if (auto removed = fs::unlinkAt(folder->get(), fileName()); !removed && removed.error() != ENOENT) {
            raiseUnsafe(path(layout).string() + " cannot be removed");
        }
        // What a write killed before its rename left: root's regular files of one link under the
        // temporary name of the record.
        if (const auto listing = fs::listDirectory(folder->get(), 4096)) {
            // Matches names such as ".product-group.json.x.tmp". Failing to list or unlink
            // leftovers does not fail the removal.
            const std::string prefix = "." + fileName() + ".";
            for (const auto& entry : listing->entries) {
                const auto st = fs::statAt(folder->get(), entry.name);
                if (entry.name.starts_with(prefix) && entry.name.ends_with(".tmp") && st && S_ISREG(st->st_mode) &&
                    st->st_uid == ::geteuid() && st->st_nlink == 1) {
                    (void)fs::unlinkAt(folder->get(), entry.name);
                }
            }
        }
        // One flush after all the unlinks covers both the record and its leftovers.
        if (!fs::sync(folder->get())) {
            raiseUnsafe(path(layout).parent_path().string() + " cannot be synced");
        }
        // The folder, when the record was the last thing in it (the trust anchors may be gone already).
        ::rmdir(path(layout).parent_path().c_str());
    });
}

} // namespace quenlith::lifecycle::PolicyProductGroupRecords
