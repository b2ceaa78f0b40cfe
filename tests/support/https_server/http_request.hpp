#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlith::testing {

// One request as the test server read it.
struct HttpRequest {
    std::size_t index = 0;      // 0 for the server's first request, counting every connection
    std::size_t connection = 0; // 0 for the server's first connection
    std::string method;
    std::string target;          // as sent: path and query
    std::string path;            // the target without its query
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;            // by Content-Length

    // The value of a header, by its name in any case.
    std::optional<std::string> header(std::string_view name) const;
    // The single range of a "Range: bytes=first-last" header, both ends given; none otherwise.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range() const;
};

// Bytes of a file sent as a body, read while they are sent.
struct FileRegion {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// What the server answers. The misbehaviours are plain fields, so a handler builds any answer a test
// needs: a status that ignores the range, a body longer or shorter than asked, a trickle, a stall.
struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length is added unless given
    std::string body;
    std::optional<FileRegion> file; // sent in place of `body` when set

    // Sent in pieces of this size, each after `pieceDelay`.
    std::size_t pieceBytes = 256 * 1024;
    std::chrono::milliseconds pieceDelay{0};
    // After this many body bytes the server sends nothing more and holds the connection until the
    // client closes it (or the server stops).
    std::optional<std::uint64_t> stallAfter;
    // After this many body bytes the server closes the connection.
    std::optional<std::uint64_t> closeAfter;

    static HttpReply text(int status, std::string body);
    // The file as a GET answers it: 200 with all of it without a range; for a range, 206 with the
    // bytes asked for (the end clipped to the file) and Content-Range, or 416 past its end; 404 when
    // the file is missing. Each answer carries the file's strong ETag (entityTagOf); a request whose
    // If-Range names another gets the whole file.
    static HttpReply fromFile(const std::filesystem::path& file, const HttpRequest& request);
    // "<inode>-<size>-<modification time>" in quotes: changes whenever the file does.
    static std::string entityTagOf(const std::filesystem::path& file);
    static HttpReply fromFile(const std::filesystem::path& file,
                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range);

    // The number of body bytes the reply holds.
    std::uint64_t bodySize() const { return file ? file->length : body.size(); }
};

// How the sending of a reply ended.
enum class ReplyOutcome {
    pending,    // not finished yet
    sent,       // every byte written
    peerClosed, // the client closed the connection before the end
    cut,        // the server closed it on purpose (closeAfter)
    stopped,    // the server stopped while sending or holding it
};

} // namespace quenlith::testing
