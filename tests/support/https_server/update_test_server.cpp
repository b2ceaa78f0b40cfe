/*
 * Answers update queries from files in a folder, through one handler registered on the HTTPS
 * server. Publishing puts a file into the folder; answer parses the query, sorts the request into
 * a kind and looks for the file only then, so a publication between two requests affects the later
 * one. The mutex guards the counters and the tamper hook, because handlers run on connection
 * threads while the test sets and reads them. The handler holds a pointer to this object, which
 * must outlive the requests to its path.
 */
#include "support/https_server/update_test_server.hpp"

#include <fstream>
#include <stdexcept>

namespace quenlith::testing {
namespace {

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    // A new file each time, so a reader that holds the old one keeps its bytes.
    const auto temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    // The stream's scope has ended, so the file is closed before it takes its final name; the
    // rename replaces an existing file in one step.
    std::filesystem::rename(temporary, file);
}

// Channel and build become folder names, so "..", "a/b" and an empty text are refused while
// "beta-2" passes.
bool plainName(const std::string& text) {
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                                std::string::npos;
}

} // namespace

UpdateTestServer::UpdateTestServer(HttpsTestServer& server, std::filesystem::path folder)
    : server_(server), folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    server_.handle(std::string(path), [this](const HttpRequest& request) { return answer(request); });
}

std::filesystem::path UpdateTestServer::manifestFile(const std::string& channel) const {
    return folder_ / channel / "manifest.json";
}

std::filesystem::path UpdateTestServer::packageFile(const std::string& channel, std::int64_t build) const {
    return folder_ / channel / std::to_string(build) / "Quenlith.pkg";
}

void UpdateTestServer::publishManifest(const std::string& channel, const std::string& bytes) {
    writeFile(manifestFile(channel), bytes);
}

void UpdateTestServer::publishPackage(const std::string& channel, std::int64_t build, const std::string& bytes) {
    writeFile(packageFile(channel, build), bytes);
}

void UpdateTestServer::setTamper(Tamper tamper) {
    std::lock_guard lock(mutex_);
    tamper_ = std::move(tamper);
}

std::size_t UpdateTestServer::requests(Kind kind) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(kind);
    return found == counts_.end() ? 0 : found->second;
}

// Nothing is percent-decoded. "/p?a=1&b&a=2" gives a = "1" and b = "", as emplace keeps the first
// of two equal names.
std::map<std::string, std::string> UpdateTestServer::queryItems(std::string_view target) {
    std::map<std::string, std::string> items;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) {
        return items;
    }
    std::string_view query = target.substr(mark + 1);
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto item = query.substr(0, end);
        const auto equals = item.find('=');
        items.emplace(std::string(item.substr(0, equals)),
                      equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1)));
        // After the last item end is npos, and npos + 1 wraps to 0, which would yield the same
        // text again forever.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
    return items;
}

HttpReply UpdateTestServer::answer(const HttpRequest& request) {
    const auto items = queryItems(request.target);
    const auto get = [&](const char* key) {
        const auto found = items.find(key);
        return found == items.end() ? std::string() : found->second;
    };
    Kind kind = Kind::other;
    HttpReply reply = HttpReply::text(400, "bad request\n");
    const std::string channel = get("channel");
    if (request.method == "GET" && plainName(channel)) {
        // The item count refuses extra parameters: "channel=beta&metadata=2&x=1" has three items
        // and stays a 400.
        if (items.size() == 2 && get("metadata") == "2") {
            kind = Kind::manifest;
            reply = HttpReply::fromFile(manifestFile(channel), request);
        } else if (items.size() == 3 && get("asset") == "installer" && plainName(get("build"))) {
            // The kind is set before the file is looked for, so a request for an unpublished build
            // still counts as a package request.
            kind = Kind::package;
            reply = HttpReply::fromFile(folder_ / channel / get("build") / "Quenlith.pkg", request);
        }
    }
    Tamper tamper;
    {
        std::lock_guard lock(mutex_);
        ++counts_[kind];
        tamper = tamper_;
    }
    // The hook runs as a copy outside the lock, so it may block or call requests(), which takes
    // the same mutex.
    if (tamper) {
        tamper(kind, request, reply);
    }
    return reply;
}

} // namespace quenlith::testing
