// One hello-sized call and its reply over the IPC transport (client connection, listener, exported
// object, remote proxy, deadline), against the same message's raw CBOR echo over a Unix socket pair:
// 4-byte length frames, a thread that decodes and re-encodes, nothing else. Each iteration runs one of
// each; the "ratio" counter is the transport's time divided by the raw echo's (the goal: at most 1.5).
// Beside it, the checks each received message of a verified peer costs (PeerTrust::checkMessage), for a
// peer with one thread and with many: the peer is this very process, with idle threads added.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/xpc/listener.hpp"
#include "platform/xpc/peer_trust.hpp"
#include "platform/xpc/service_client.hpp"
#include "bench/support/brief_run.hpp"

namespace x = quenlith::platform::xpc;
using Clock = std::chrono::steady_clock;

namespace {

const char* kHelloClass = "_TtC20com_quenlith_policyd19PolicyClientHelloV1";
const char* kReplyClass = "_TtC20com_quenlith_policyd20PolicyServiceHelloV1";

x::ArchiveValue hello() {
    x::ArchiveValue object = x::ArchiveValue::object();
    object["class"] = kHelloClass;
    object["keys"] = {{"wire_schema", 1},      {"protocol_major", 1}, {"minimum_minor", 0},
                      {"maximum_minor", 0},    {"client_build", 47},
                      {"request_id", "8d0c3f4e-6a41-4b4f-9b7e-2d3c1f0a5e61"}};
    return object;
}

x::ArchiveValue helloReply() {
    x::ArchiveValue object = x::ArchiveValue::object();
    object["class"] = kReplyClass;
    object["keys"] = {{"result", "ok"},          {"wire_schema", 1}, {"protocol_major", 1},
                      {"selected_minor", 0},     {"service_build", 47},
                      {"capabilities", {"product_maintenance_v2", "legacy_product_continuation_v2"}},
                      {"request_id", "8d0c3f4e-6a41-4b4f-9b7e-2d3c1f0a5e61"}};
    return object;
}

x::InterfaceDescription interface() {
    return x::InterfaceDescription("_TtP20com_quenlith_policyd18PolicyBootstrapXPC_",
                                   {{"negotiate:withReply:", x::ArgumentDescription::object(kHelloClass),
                                     x::ArgumentDescription::object(kReplyClass)}});
}

class Negotiator final : public x::ExportedObject {
public:
    void handleCall(const x::MethodDescription&, x::ArchiveValue, x::ReplyBlock reply) override { reply(helloReply()); }
};

bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, into, size);
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> framed(const x::ArchiveValue& value) {
    std::vector<std::uint8_t> frame(4);
    x::ArchiveValue::to_cbor(value, frame);
    const auto n = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    return frame;
}

std::optional<x::ArchiveValue> readFrame(int fd) {
    std::uint8_t header[4];
    if (!readExactly(fd, header, 4)) {
        return std::nullopt;
    }
    const std::uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    std::vector<std::uint8_t> payload(n);
    if (!readExactly(fd, payload.data(), n)) {
        return std::nullopt;
    }
    auto value = x::decodeCBOR(payload);
    return value ? std::optional(std::move(*value)) : std::nullopt;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kBlock = 32;

} // namespace

static void HelloRoundTripVsRawCBOREcho(benchmark::State& state) {
    // Raw echo: a socket pair and a thread that answers each frame with the reply message.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = pair[1]] {
        while (auto request = readFrame(fd)) {
            if (!writeAll(fd, framed(helloReply()))) {
                break;
            }
        }
    });

    // The transport: a listener in a private folder and one client connection.
    char folder[] = "/tmp/quenlith-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const auto socket = std::filesystem::path(folder) / "run" / "bench.sock";
    auto listener = x::Listener::atPath(socket);
    if (!listener) {
        state.SkipWithError(listener.error().message.c_str());
        return;
    }
    (*listener)->setAcceptHook([](const std::shared_ptr<x::Connection>& connection) {
        connection->setExportedInterface(interface());
        connection->setExportedObject(std::make_shared<Negotiator>());
        return true;
    });
    (*listener)->resume();
    auto connection = x::connectToService(socket, {});
    if (!connection) {
        state.SkipWithError(connection.error().message.c_str());
        return;
    }
    (*connection)->setRemoteInterface(interface());
    (*connection)->resume();
    const auto proxy = *(*connection)->remoteObjectProxy();

    const auto request = hello();
    Clock::duration raw{};
    Clock::duration transport{};
    std::int64_t trips = 0;
    for (auto _ : state) {
        // Each side runs a block of round trips in turn, so what one side leaves running after a round
        // trip (a thread going back to wait) lands in its own next round trip, not in the other's.
        const auto a = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            writeAll(pair[0], framed(request));
            auto echoed = readFrame(pair[0]);
            if (!echoed) {
                state.SkipWithError("a raw round trip failed");
                break;
            }
            benchmark::DoNotOptimize(echoed);
        }
        const auto b = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
            auto replied = proxy.callSync("negotiate:withReply:", request, std::chrono::seconds(5));
            if (!replied) {
                state.SkipWithError("a transport round trip failed");
                break;
            }
            benchmark::DoNotOptimize(replied);
        }
        const auto c = Clock::now();
        raw += b - a;
        transport += c - b;
        trips += kBlock;
    }
    const double perTrip = 1e6 / static_cast<double>(std::max<std::int64_t>(1, trips));
    state.counters["raw_us"] = seconds(raw) * perTrip;
    state.counters["transport_us"] = seconds(transport) * perTrip;
    state.counters["ratio"] = seconds(raw) > 0 ? seconds(transport) / seconds(raw) : 0;

    (*connection)->invalidate();
    (*listener)->invalidate();
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
BENCHMARK(HelloRoundTripVsRawCBOREcho)->Unit(benchmark::kMicrosecond)->Apply(quenlith::bench::minTime<1000>);

static void PeerMessageCheck(benchmark::State& state) {
    const auto threads = static_cast<int>(state.range(0));
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<std::thread> idle;
    for (int i = 1; i < threads; ++i) {
        idle.emplace_back([&] {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return finished; });
        });
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    auto peer = x::peerFromCredentials(::getpid(), ::geteuid(), ::getegid());
    if (!peer) {
        state.SkipWithError("this process cannot be identified");
        return;
    }
    x::PeerTrust trust(std::move(*peer));
    const auto image = std::filesystem::canonical("/proc/self/exe");
    const auto verified = trust.verify(pair[0], [&](const x::PeerIdentity&) -> x::VerifiedCode { return image; });
    if (!verified) {
        state.SkipWithError(verified.error().detail.c_str());
    } else {
        for (auto _ : state) {
            auto checked = trust.checkMessage();
            if (!checked) {
                state.SkipWithError(checked.error().detail.c_str());
                break;
            }
        }
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    for (auto& thread : idle) {
        thread.join();
    }
    ::close(pair[0]);
    ::close(pair[1]);
}
BENCHMARK(PeerMessageCheck)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond)->Apply(quenlith::bench::minTime<500>);
