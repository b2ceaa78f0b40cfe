#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/https_server/https_test_server.hpp"

namespace quenlith::testing {

// The update server on an HttpsTestServer: "/update/serve.php" answered by its query from a folder.
//   ?channel=C&metadata=2                 -> <folder>/C/manifest.json
//   ?channel=C&asset=installer&build=B    -> <folder>/C/B/Quenlith.pkg (ranges as a file)
// Anything else answers 400, a missing file 404. A tamper hook sees each request and its reply before
// it is sent, so a test stalls, truncates or misdeclares an answer, or changes a served file between
// requests.
class UpdateTestServer {
public:
    enum class Kind { manifest, package, other };
    using Tamper = std::function<void(Kind kind, const HttpRequest& request, HttpReply& reply)>;

    static constexpr std::string_view path = "/update/serve.php";

    // Serves the files of `folder` (made when missing).
    UpdateTestServer(HttpsTestServer& server, std::filesystem::path folder);

    HttpsTestServer& server() { return server_; }
    // The server's origin, what the transport takes as the update server.
    std::string origin() const { return server_.origin(); }

    void publishManifest(const std::string& channel, const std::string& bytes);
    void publishPackage(const std::string& channel, std::int64_t build, const std::string& bytes);
    std::filesystem::path manifestFile(const std::string& channel) const;
    std::filesystem::path packageFile(const std::string& channel, std::int64_t build) const;

    void setTamper(Tamper tamper);

    // Requests of each kind so far.
    std::size_t requests(Kind kind) const;

    // The query items of a target, in order of appearance (later duplicates ignored).
    static std::map<std::string, std::string> queryItems(std::string_view target);

private:
    HttpReply answer(const HttpRequest& request);

    HttpsTestServer& server_;
    std::filesystem::path folder_;
    mutable std::mutex mutex_;
    Tamper tamper_;
    std::map<Kind, std::size_t> counts_;
};

} // namespace quenlith::testing
