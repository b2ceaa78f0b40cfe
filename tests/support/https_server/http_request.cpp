/*
 * Turns a request's headers into lookups and byte ranges, and builds the replies that serve a file
 * from disk. The Range header becomes a pair of inclusive positions, and fromFile turns that pair
 * into a status, headers and a FileRegion. No file content is read here: the reply only names the
 * file and the bytes, and whoever sends it reads them later.
 */
#include "support/https_server/http_request.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quenlith::testing {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The whole text must be digits: from_chars stops at the first other character, so "12x" leaves
// `end` short and gives none, as do a sign, a space or a value beyond 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const auto found = headers.find(lower(name));
    return found != headers.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

// "bytes=100-199" gives {100, 199}. "bytes=100-" and "bytes=-50" leave one side empty and give
// none, as does a list such as "bytes=0-1,5-6"; fromFile then answers with the whole file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> HttpRequest::range() const {
    const auto value = header("range");
    if (!value || !value->starts_with("bytes=")) {
        return std::nullopt;
    }
    const std::string_view spec = std::string_view(*value).substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first = number(spec.substr(0, dash));
    const auto last = number(spec.substr(dash + 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    return std::make_pair(*first, *last);
}

HttpReply HttpReply::text(int status, std::string body) {
    HttpReply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "text/plain");
    reply.body = std::move(body);
    return reply;
}

std::string HttpReply::entityTagOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return {};
    }
    return "\"" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\"";
}

HttpReply HttpReply::fromFile(const std::filesystem::path& file, const HttpRequest& request) {
    // A range whose If-Range validator is not the file's current one is answered with the whole file.
    const auto validator = request.header("if-range");
    if (validator && *validator != entityTagOf(file)) {
        return fromFile(file, std::nullopt);
    }
    return fromFile(file, request.range());
}

HttpReply HttpReply::fromFile(const std::filesystem::path& file,
                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return text(404, "not found\n");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    HttpReply reply;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.headers.emplace_back("ETag", entityTagOf(file));
    if (!range) {
        reply.status = 200;
        reply.file = FileRegion{file, 0, size};
        return reply;
    }
    // An empty file ends here for every range, which also keeps `size - 1` below from wrapping.
    if (range->first >= size) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return reply;
    }
    // For a file of 1000 bytes, the range 900-1999 gives last = 999, "bytes 900-999/1000" and a
    // region of 100 bytes.
    const std::uint64_t last = std::min(range->second, size - 1);
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) +
                                                    "/" + std::to_string(size));
    reply.file = FileRegion{file, range->first, last - range->first + 1};
    return reply;
}

} // namespace quenlith::testing
