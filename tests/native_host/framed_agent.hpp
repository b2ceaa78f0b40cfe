#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/at.hpp"
#include "platform/fs/socket_file.hpp"

namespace quenlith::native_host::testing {

// A stand-in for the agent's browser socket: serves each connection on a thread of its own and answers
// each frame with what the script says; pushes and drops act on the newest connection. Frames are written raw, so a test can send what no real agent would.
class FramedAgent {
public:
    // The frames to write back for one request (empty: answer nothing); `close` ends the connection.
    struct Answer {
        std::vector<std::string> frames;
        bool close = false;
    };
    using Script = std::function<Answer(const std::string& request)>;

    // Listens at `path` as the agent does: its socket file appears only once it accepts.
    FramedAgent(std::filesystem::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
        std::filesystem::create_directories(path_.parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto folder = platform::fs::openDirectory(path_.parent_path().string());
        platform::fs::SocketFileOptions options;
        options.backlog = 8;
        if (!folder || !platform::fs::listenAtSocketFile(listener_, folder->get(), path_.filename().string(), options)) {
            throw std::runtime_error("the framed agent cannot listen at " + path_.string());
        }
        thread_ = std::thread([this] { serve(); });
    }
    // Starts listening on `bound`, a socket already bound at `path` that refused connections until now.
    FramedAgent(std::filesystem::path path, Script script, int bound)
        : path_(std::move(path)), script_(std::move(script)), listener_(bound) {
        if (::listen(listener_, 8) != 0) {
            throw std::runtime_error("the framed agent cannot listen at " + path_.string());
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~FramedAgent() { stop(); }

    // Stops listening, removes the socket and ends the open connection.
    void stop() {
        if (stopped_.exchange(true)) {
            return;
        }
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        std::vector<std::thread> served;
        {
            std::lock_guard guard(mutex_);
            for (const int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            served.swap(served_);
        }
        for (auto& t : served) {
            t.join();
        }
        ::close(listener_);
        std::filesystem::remove(path_);
    }

    // Writes a frame on the open connection, unasked.
    bool push(const std::string& body) {
        std::lock_guard guard(mutex_);
        return connection_ >= 0 && writeFrame(connection_, body);
    }
    // Ends the open connection from this side.
    void dropConnection() {
        std::lock_guard guard(mutex_);
        if (connection_ >= 0) {
            ::shutdown(connection_, SHUT_RDWR);
        }
    }

    std::vector<std::string> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }
    int connections() const { return connections_; }

    static bool writeFrame(int fd, const std::string& body) {
        std::string frame(4, '\0');
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
        }
        frame += body;
        return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // A raw length prefix (any value) and a body.
    static std::string rawFrame(std::uint32_t length, const std::string& body = {}) {
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) {
            frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
        }
        return frame + body;
    }

private:
    static bool readExactly(int fd, char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::recv(fd, data, size, 0);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    void serve() {
        while (!stopped_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++connections_;
            std::lock_guard guard(mutex_);
            connection_ = fd;
            open_.push_back(fd);
            served_.emplace_back([this, fd] { serveConnection(fd); });
        }
    }
    void serveConnection(int fd) {
        {
            for (;;) {
                unsigned char prefix[4];
                if (!readExactly(fd, reinterpret_cast<char*>(prefix), 4)) {
                    break;
                }
                const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t(prefix[3]) << 24;
                std::string body(length, '\0');
                if (!readExactly(fd, body.data(), length)) {
                    break;
                }
                Answer answer;
                {
                    std::lock_guard guard(mutex_);
                    received_.push_back(body);
                }
                answer = script_(body);
                bool ok = true;
                for (const auto& frame : answer.frames) {
                    std::lock_guard guard(mutex_);
                    ok = ok && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
                }
                if (answer.close || !ok) {
                    break;
                }
            }
            {
                std::lock_guard guard(mutex_);
                if (connection_ == fd) {
                    connection_ = -1;
                }
                std::erase(open_, fd);
            }
            ::close(fd);
        }
    }

    std::filesystem::path path_;
    Script script_;
    int listener_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    int connection_ = -1;
    std::vector<std::string> received_;
    std::vector<int> open_;
    std::vector<std::thread> served_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopped_{false};
};

} // namespace quenlith::native_host::testing
