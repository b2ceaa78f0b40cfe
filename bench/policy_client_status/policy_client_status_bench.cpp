// The daemon client's status() (request, negotiated connection, capability gate, reply checks,
// status value, cache) against a raw callSync of the same selector with the same request on a
// connection of its own to the same scripted daemon. Each iteration runs a block of each; the "ratio"
// counter is status()'s time divided by the raw call's (the goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "policy_clients/policy_client.hpp"
#include "support/scripted_daemon/scripted_daemon.hpp"
#include "bench/support/brief_run.hpp"

namespace c = quenlith::clients;
namespace x = quenlith::platform::xpc;
namespace S = quenlith::policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides make this many calls between clock readings, so the cost of reading the clock is
// spread over 32 calls and the two totals compare without scaling.
constexpr int kBlock = 32;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

static void StatusVersusRawCall(benchmark::State& state) {
    char folder[] = "/tmp/quenlith-bench-XXXXXX";
    // Replaces the six X's in place, so the array must be writable; from here on it holds the real
    // path.
    if (::mkdtemp(folder) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    {
        // Declared before the transport and the client because the connect callback captures it by
        // reference. The enclosing block destroys all of them before the folder is deleted.
        quenlith::testing::ScriptedDaemon daemon(std::filesystem::path(folder) / "run/daemon.sock");
        auto transport = std::make_shared<c::PolicyXPCTransport>([&] { return daemon.connect(); }, [] { return true; },
                                                                 c::PolicyXPCTransport::Options{});
        c::PolicyClientEnvironment environment;
        environment.layout = quenlith::platform::layout::Layout(folder);
        c::PolicyClient client(transport, environment);

        auto raw = daemon.connect();
        if (!raw) {
            state.SkipWithError("cannot connect");
            return;
        }
        (*raw)->setRemoteInterface(quenlith::policy::PolicyXPCInterfaces::operational());
        (*raw)->resume();
        const auto proxy = *(*raw)->remoteObjectProxy();
        // Archived once, outside the timing, so the raw side doesn't pay for building its request
        // on each call.
        const auto request = x::archive(quenlith::policy::PolicyStatusRequestV1("3f2b9a4e-8c1d-4e7f-9a6b-2c5d8e1f4a7b"));
        // An untimed first call, so that whatever the client sets up on first use stays out of its
        // timed blocks.
        if (!client.status()) {
            state.SkipWithError("status failed");
            return;
        }

        Clock::duration rawTime{};
        Clock::duration clientTime{};
        std::int64_t trips = 0;
        for (auto _ : state) {
            const auto a = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                auto reply = proxy.callSync(S::healthSnapshot, request, std::chrono::seconds(5));
                if (!reply) {
                    state.SkipWithError("a raw call failed");
                    break;
                }
                benchmark::DoNotOptimize(reply);
            }
            // One reading ends the raw block and starts the client's, leaving no untimed gap
            // between them.
            const auto b = Clock::now();
            for (int i = 0; i < kBlock; ++i) {
                auto status = client.status();
                if (!status) {
                    state.SkipWithError("a status read failed");
                    break;
                }
                benchmark::DoNotOptimize(status);
            }
            const auto d = Clock::now();
            rawTime += b - a;
            clientTime += d - b;
            trips += kBlock;
        }
        // Turns total seconds into microseconds per call: 10 iterations make 320 trips, the factor
        // is 3125, and 0.064 s becomes 200 us. The floor of 1 avoids dividing by zero when no
        // iteration finished.
        const double perTrip = 1e6 / static_cast<double>(std::max<std::int64_t>(1, trips));
        state.counters["raw_us"] = seconds(rawTime) * perTrip;
        state.counters["status_us"] = seconds(clientTime) * perTrip;
        // Reports 0 when no raw time was gathered, instead of dividing by zero.
        state.counters["ratio"] = seconds(rawTime) > 0 ? seconds(clientTime) / seconds(rawTime) : 0;
        (*raw)->invalidate();
    }
    std::error_code ec;
    // The error_code overload doesn't throw, and a failed removal leaves the result as it is.
    std::filesystem::remove_all(folder, ec);
}
// The library's own time per iteration covers both blocks, 64 calls; the per-call figures are in
// the counters.
BENCHMARK(StatusVersusRawCall)->Unit(benchmark::kMicrosecond)->Apply(quenlith::bench::minTime<1000>);
