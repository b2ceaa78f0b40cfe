// decodeEnvelope on the four payloads of the daemon benchmark's hello and status: the application's
// hello call and the daemon's hello reply (its 15 capabilities), the status call and the idle
// daemon's status reply, each framed as the transport frames it.
// - BM_DecodeEnvelopeHot: one payload decoded over and over, caches and branch predictors warm.
// - BM_DecodeEnvelopeCold: each decode after a pass over a buffer larger than the last-level cache,
//   as a daemon meets a message after a pause; the time is the decode's alone (manual timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/framed_socket.hpp"
#include "policy_shared/domain/policy_contract.hpp"
#include "policy_shared/protocol/policy_hello_messages.hpp"
#include "policy_shared/protocol/policy_status_messages.hpp"
#include "policy_shared/protocol/policy_xpc_interfaces.hpp"
#include "policy_shared/protocol/policy_xpc_service.hpp"
#include "policyd/service/policy_connection_handler.hpp"
#include "bench/support/brief_run.hpp"

namespace {

namespace x = quenlith::platform::xpc;
namespace p = quenlith::policy;
namespace S = quenlith::policy::PolicyXPCSelectors;
using Clock = std::chrono::steady_clock;

const std::string kRequestID = "8d0c3f4e-6a41-4b4f-9b7e-2d3c1f0a5e61";

// The payload (the frame without its length) of one envelope.
std::vector<std::uint8_t> payload(x::Envelope::Kind kind, std::uint64_t id, std::string_view selector,
                                  const x::ArchiveValue& value) {
    auto frame = x::encodeFrame(kind, id, selector, value);
    if (!frame) {
        return {};
    }
    return std::vector<std::uint8_t>(frame->begin() + x::kFrameHeaderBytes, frame->end());
}

std::vector<std::uint8_t> message(int which) {
    switch (which) {
    case 0:
        return payload(x::Envelope::Kind::call, 1, S::negotiate,
                       x::archive(p::PolicyClientHelloV1(p::PolicyContract::wireSchema, p::PolicyContract::protocolMajor,
                                                         0, p::PolicyContract::protocolMinor, 47, kRequestID)));
    case 1:
        return payload(x::Envelope::Kind::reply, 1, S::negotiate,
                       x::archive(p::PolicyServiceHelloV1(
                           p::PolicyContract::protocolMinor, std::string(p::PolicyXPCService::serviceVersion),
                           p::PolicyXPCService::serviceBuild, {p::PolicyContract::stateSchema},
                           {p::PolicyContract::stateSchema}, quenlith::policyd::PolicyConnectionHandler::capabilities(),
                           "idle", std::nullopt, 0, 3, "ready", p::PolicyResultCode::ok)));
    case 2:
        return payload(x::Envelope::Kind::call, 2, S::status, x::archive(p::PolicyStatusRequestV1(kRequestID)));
    default:
        return payload(x::Envelope::Kind::reply, 2, S::status,
                       x::archive(p::PolicyStatusResponseV1(p::PolicyResultCode::ok, p::PolicyPhase::idle, std::nullopt,
                                                            std::nullopt, 0, 3, p::PolicyXPCService::serviceBuild,
                                                            p::PolicyServiceHealth::ready, 0, 0, false, std::nullopt,
                                                            std::nullopt, 0, std::nullopt)));
    }
}

const char* const kNames[] = {"hello_call", "hello_reply", "status_call", "status_reply"};

void BM_DecodeEnvelopeHot(benchmark::State& state) {
    const auto bytes = message(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) {
        auto envelope = x::decodeEnvelope(bytes);
        if (!envelope) {
            state.SkipWithError(envelope.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(envelope);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeEnvelopeHot)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->Apply(quenlith::bench::minTime<500>);

// Larger than the last-level cache of the machines this runs on.
constexpr std::size_t kEvictionBytes = 64u << 20;

void BM_DecodeEnvelopeCold(benchmark::State& state) {
    const auto bytes = message(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    std::vector<std::uint8_t> eviction(kEvictionBytes, 1);
    std::uint8_t touched = 0;
    std::vector<double> times;
    for (auto _ : state) {
        for (std::size_t at = 0; at < eviction.size(); at += 64) {
            eviction[at] = static_cast<std::uint8_t>(eviction[at] + touched);
            touched ^= eviction[at];
        }
        benchmark::ClobberMemory();
        const auto start = Clock::now();
        auto envelope = x::decodeEnvelope(bytes);
        const auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!envelope) {
            state.SkipWithError(envelope.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(envelope);
        state.SetIterationTime(seconds);
        times.push_back(seconds);
    }
    benchmark::DoNotOptimize(touched);
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times.empty() ? 0 : times[times.size() / 2] * 1e6;
}
BENCHMARK(BM_DecodeEnvelopeCold)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Apply(quenlith::bench::iterations<300>);

} // namespace
