#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlith::platform::shell {

// A request body the web view hands over as a stream.
class SchemeBodyStream {
public:
    virtual ~SchemeBodyStream() = default;
    virtual bool open() = 0;
    // Bytes read into `buffer` (at most `size`); 0 at the end, below 0 on failure.
    virtual long read(char* buffer, std::size_t size) = 0;
    virtual void close() = 0;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One request of the private URL scheme, as the web view hands it to the application. Called and
// answered on the main thread only.
class SchemeTask {
public:
    virtual ~SchemeTask() = default;
    // The request's URL as text; none when the request carries none.
    virtual std::optional<std::string> url() const = 0;
    // The request's HTTP method; none when it has none.
    virtual std::optional<std::string> method() const = 0;
    // The body when the request carries it as bytes.
    virtual std::optional<std::string> bodyBytes() = 0;
    // The body when the request carries it as a stream.
    virtual std::shared_ptr<SchemeBodyStream> bodyStream() = 0;
    // Hands over the response (status, header fields), then the whole body, then ends the task.
    virtual void respond(int status, const HeaderFields& headers, const std::string& body) = 0;
    // Ends a task that cannot carry a response (it has no URL) with an error.
    virtual void fail(int status, const std::string& reason) = 0;
};

} // namespace quenlith::platform::shell
