// launchctl's side of the control socket against a stand-in supervisor that closes some connections
// without answering (as the supervisor does with those it cannot take in): a print, which changes
// nothing, is asked once more; a verb that changes something is never sent twice.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs/unique_fd.hpp"
#include "platform/launch/supervisor_client.hpp"
#include "platform/launch/supervisor_protocol.hpp"
#include "support/temp_root.hpp"

namespace launch = quenlith::platform::launch;
namespace fs = quenlith::platform::fs;

namespace {

// Serves one connection per entry of `closes`: true reads the request and closes without answering,
// false answers status 0 with "answered".
class StandIn {
public:
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the thread has not reached accept yet. The thread starts last because serve() uses
    // the members set up before it.
    StandIn(const std::filesystem::path& path, std::vector<bool> closes) : closes_(std::move(closes)) {
        std::filesystem::create_directories(path.parent_path());
        listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listening_.get(), 8) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux the shutdown wakes a blocked accept with an error, which ends serve(). Without it
    // join() would hang whenever fewer connections come than closes_ has entries: the kickstart
    // case lists two and must make only one.
    ~StandIn() {
        ::shutdown(listening_.get(), SHUT_RDWR);
        thread_.join();
    }
    bool bound() const { return bound_; }
    int connections() const { return connections_; }

private:
    void serve() {
        for (const bool close : closes_) {
            // The descriptor is closed at the end of each round, and for a true entry that close
            // is all the client gets.
            fs::UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                return;
            }
            // Counted before anything is read or answered, so once the client has seen the reply
            // or the close, the test can read the number without joining the thread.
            ++connections_;
            std::string buffer;
            char chunk[4096];
            std::optional<std::string> request;
            // The request is read in full even when it will not be answered: on Linux, closing a
            // Unix socket with unread data gives the peer ECONNRESET instead of a plain end of
            // stream.
            while (!request) {
                const ssize_t n = ::read(client.get(), chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
                if (auto frame = launch::takeControlFrame(buffer); frame && *frame) {
                    request = **frame;
                }
            }
            if (!close) {
                const auto reply =
                    launch::frameControlMessage(launch::encodeControlReply(launch::LaunchctlResult{0, "answered\n", ""}));
                (void)!::write(client.get(), reply.data(), reply.size());
            }
        }
    }

    std::vector<bool> closes_;
    fs::UniqueFd listening_;
    bool bound_ = false;
    // Atomic because the serving thread writes it while the test thread reads it.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace

TEST(SupervisorClient, APrintClosedUnansweredIsAskedOnceMoreAndAChangeNever) {
    struct Case {
        const char* name;
        bool print;
        std::vector<bool> closes;
        int status;
        int connections;
    };
    // The connection count is what tells a retry from a single try. In the kickstart case a second
    // connection would be answered, so a wrong retry would show twice: status 0 instead of 125,
    // and two connections instead of one.
    const Case cases[] = {
        {"a print closed once", true, {true, false}, 0, 2},
        {"a print closed twice", true, {true, true}, 125, 2},
        {"a print answered at once", true, {false}, 0, 1},
        {"a kickstart closed once", false, {true, false}, 125, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quenlith::testing::TempRoot root;
        StandIn supervisor(launch::supervisorSocket(root.layout()), c.closes);
        // Checked first, so that a socket that could not be set up is not mistaken for a
        // connection closed without an answer.
        ASSERT_TRUE(supervisor.bound());
        launch::SupervisorClient client(root.layout(), std::chrono::seconds(30));
        launch::DomainTarget target{launch::DomainTarget::Domain::system, 0, "com.quenlith.testd"};
        const auto result = c.print ? client.print(target) : client.kickstart(target, false);
        EXPECT_EQ(result.status, c.status) << result.errorOutput;
        if (c.status == 0) {
            EXPECT_EQ(result.output, "answered\n");
        } else {
            EXPECT_NE(result.errorOutput.find("closed before answering"), std::string::npos) << result.errorOutput;
        }
        EXPECT_EQ(supervisor.connections(), c.connections);
    }
}
