/*
 * Turns a SwapRecord into one line of canonical JSON and back, and recognises the names of staging
 * folders. The encoder leaves optional fields out when they are unset, so the decoder reads a
 * missing key as the default value. Decoding either yields a complete record or nothing: size,
 * newline, field types, key count and the relations between fields are tested before a record is
 * filled in.
 */
#include "storage/quenlith_update_swap_record.hpp"

#include "policy_shared/domain/policy_validation.hpp"
#include "storage/quenlith_strict_json.hpp"

namespace quenlith::storage {

using Value = platform::json::Value;

// The prefix test must come first: substr throws when its start lies beyond the end of the name,
// which a name shorter than the prefix would cause.
bool isStagingFolderName(std::string_view name) {
    return name.starts_with(stagingPrefix) &&
           policy::PolicyValidation::isCanonicalUUID(name.substr(stagingPrefix.size()));
}

std::string encodeSwapRecord(const SwapRecord& record) {
    Value value{
        {"schema", 1},
        {"prior_build", record.priorBuild},
        {"candidate_build", record.candidateBuild},
        {"candidate_cdhash", record.candidateCDHash},
        {"exchanged", record.exchanged},
        {"preserved", record.preserved},
    };
    if (record.transactionID) {
        value["transaction_id"] = *record.transactionID;
    }
    // Written only when set, so the records of a run that ends otherwise read the same to every
    // helper build.
    if (record.installed) {
        value["installed"] = true;
    }
    // The decoder accepts kept only beside installed, so a caller that fills kept must set
    // installed too, or the record cannot be read back.
    if (!record.kept.empty()) {
        Value kept = Value::object();
        for (const auto& [name, digest] : record.kept) {
            kept[name] = digest;
        }
        value["kept"] = std::move(kept);
    }
    // If no canonical text can be made, the result is a lone newline, which holds no JSON value.
    return QuenlithStrictJSON::canonicalData(value).value_or(std::string()) + "\n";
}

std::optional<SwapRecord> decodeSwapRecord(std::string_view bytes) {
    // The final newline marks a fully written record, so a file cut short before it is refused
    // without being parsed.
    if (bytes.size() > maximumSwapRecordBytes || !bytes.ends_with('\n')) {
        return std::nullopt;
    }
    auto value = QuenlithStrictJSON::parse(bytes.substr(0, bytes.size() - 1));
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    // A missing key and a value of the wrong type both give an empty optional, so the large test
    // below needs one check for either.
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = value->find(key);
        if (it == value->end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<std::int64_t>();
    };
    const auto flag = [&](const char* key) -> std::optional<bool> {
        const auto it = value->find(key);
        return it != value->end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
    };
    const auto schema = integer("schema");
    const auto prior = integer("prior_build");
    const auto candidate = integer("candidate_build");
    const auto cdhash = value->find("candidate_cdhash");
    const auto exchanged = flag("exchanged");
    const auto preserved = flag("preserved");
    const auto transaction = value->find("transaction_id");
    const auto installed = value->find("installed");
    const auto kept = value->find("kept");
    // Six keys are mandatory and up to three more are optional. A record with transaction_id and
    // installed must have exactly 8 keys; a ninth, unknown one makes the sizes differ and the
    // record is refused.
    const std::size_t keys = 6 + (transaction != value->end() ? 1 : 0) + (installed != value->end() ? 1 : 0) +
                             (kept != value->end() ? 1 : 0);
    // The order matters, since each optional is tested before it is dereferenced. An empty schema
    // also differs from 1 and fails. Builds 41 and 42 pass as prior and candidate, while 41 and 41
    // do not. The installed key may only be true, and only after an exchange.
    if (schema != 1 || !prior || *prior < 1 || !candidate || *candidate <= *prior || cdhash == value->end() ||
        !cdhash->is_string() || !policy::PolicyValidation::isSHA256(cdhash->get<std::string>()) || !exchanged ||
        !preserved || value->size() != keys ||
        (transaction != value->end() &&
         (!transaction->is_string() || !policy::PolicyValidation::isCanonicalUUID(transaction->get<std::string>()))) ||
        (installed != value->end() && (!installed->is_boolean() || !installed->get<bool>() || !*exchanged))) {
        return std::nullopt;
    }
    std::map<std::string, std::string> keptEntries;
    if (kept != value->end()) {
        // Only a finished update keeps anything, and only entries of the folder itself, never the record.
        if (installed == value->end() || !kept->is_object() || kept->empty() || kept->size() > maximumKeptEntries) {
            return std::nullopt;
        }
        // A slash would point outside the folder's direct entries, and a NUL would cut the name
        // short in a C path call. One bad entry rejects the whole record.
        for (const auto& [name, digest] : kept->items()) {
            if (name.empty() || name == "." || name == ".." || name == swapRecordName ||
                name.find('/') != std::string::npos || name.find('\0') != std::string::npos || !digest.is_string() ||
                !policy::PolicyValidation::isSHA256(digest.get<std::string>())) {
                return std::nullopt;
            }
            keptEntries.emplace(name, digest.get<std::string>());
        }
    }
    SwapRecord record;
    record.priorBuild = *prior;
    record.candidateBuild = *candidate;
    record.candidateCDHash = cdhash->get<std::string>();
    if (transaction != value->end()) {
        record.transactionID = transaction->get<std::string>();
    }
    record.exchanged = *exchanged;
    record.preserved = *preserved;
    // The key's presence is enough here, because a value other than true was refused above.
    record.installed = installed != value->end();
    record.kept = std::move(keptEntries);
    return record;
}

} // namespace quenlith::storage
