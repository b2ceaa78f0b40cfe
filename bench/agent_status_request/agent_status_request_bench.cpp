// Status requests to the runtime agent over the control socket, as the application makes them: each
// request is a connection on which both ends check the other's code (the agent checks this program,
// signed as the application; this program checks the agent, a signed bundle of about 13 MB like the
// installed runtime). The agent is the engine tests' stand-in program as the bundle's main executable,
// so the figures are the control socket's and the peer checks' cost, not a model's.
//
// BM_AgentStatusRequest: one client. Counters: first_ms (the first request, nothing of either program
// checked before), p50_ms and p95_ms of the requests after it (the goal: p50 at most 2 ms), and the
// processor time a request costs this client (client_cpu_ms) and the agent (agent_cpu_ms), which a busy
// machine does not inflate the way it does the wall time.
//
// BM_AgentStatusCrowd: 50 clients at once, 20 requests each; BM_AgentStatusWhileStalled: 3 clients
// making 15 requests each while 30 connections hold their greeting and stall mid-frame (one the agent
// closes is stalled again at once). Counters: p50_ms and p95_ms (the goal: p95 at most 100 ms),
// refused (requests that got no answer), p95_ratio, the p95 over the single client's p50 measured in
// the same run, and agent_cpu_ms, the agent's processor time per request (the stalled connections'
// checks included), which tells a busy machine from an agent that makes requests wait.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_control_socket.hpp"
#include "platform/codesign/signer.hpp"
#include "platform/codesign/signing_identity.hpp"
#include "platform/layout/layout.hpp"
#include "platform/proc/child_process.hpp"
#include "bench/support/brief_run.hpp"
#include "stalled_connections.hpp"

namespace stdfs = std::filesystem;
namespace cs = quenlith::platform::codesign;
namespace proc = quenlith::platform::proc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRequest = R"({"path":"/api/models/status","body":{}})";
// Resources beside the main executable, so the bundle weighs what the installed runtime does.
constexpr std::size_t kResourceFiles = 48;
constexpr std::size_t kResourceBytes = 256 * 1024;

std::string readWhole(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWhole(const stdfs::path& path, const std::string& bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A temporary QUENLITH_ROOT that trusts the build's signing anchor, removed with everything in it.
class Root {
public:
    Root() {
        const char* tmp = ::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quenlith-agent-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary root");
        }
        path_ = pattern;
        stdfs::permissions(path_, stdfs::perms(0755));
        const auto trust = quenlith::platform::layout::Layout(path_).trustAnchors();
        stdfs::create_directories(trust.parent_path());
        stdfs::copy_file(SIGNING_TRUST_FILE, trust);
    }
    ~Root() {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

stdfs::path makeAgentBundle(const stdfs::path& root) {
    const auto bundle = root / "opt/QuenlithRuntime.app";
    writeWhole(bundle / "Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleExecutable</key>\n\t<string>QuenlithRuntime</string>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>com.quenlith.runtime</string>\n"
               "</dict>\n</plist>\n");
    const auto executable = bundle / "Contents/MacOS/QuenlithRuntime";
    stdfs::create_directories(executable.parent_path());
    stdfs::copy_file(AGENT_PROGRAM, executable);
    stdfs::permissions(executable, stdfs::perms(0755));
    std::mt19937_64 random(57);
    std::string bytes(kResourceBytes, '\0');
    for (std::size_t i = 0; i < kResourceFiles; ++i) {
        for (auto& byte : bytes) {
            byte = static_cast<char>(random());
        }
        writeWhole(bundle / "Contents/Resources" / ("part-" + std::to_string(i / 8)) / ("blob-" + std::to_string(i)),
                   bytes);
    }
    const auto identity = cs::parseSigningIdentity(readWhole(SIGNING_IDENTITY_FILE));
    if (!identity) {
        throw std::runtime_error("the build's signing identity cannot be read: " + identity.error());
    }
    cs::SigningOptions options;
    options.identifier = "com.quenlith.runtime";
    if (auto signedCode = cs::signCode(bundle, *identity, options); !signedCode) {
        throw std::runtime_error("signing the agent bundle: " + signedCode.error().message);
    }
    return executable;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ownCPUMilliseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// User and system time of process `pid` (all its threads), from its stat file.
double processCPUMilliseconds(pid_t pid) {
    const std::string text = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // state(3) ... utime(14) stime(15): the 12th and 13th fields after the name.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The stand-in agent installed as a signed bundle under a temporary root, serving its control socket.
class StandInAgent {
public:
    // Empty when it cannot be made or does not answer; `failure` then says why.
    static std::unique_ptr<StandInAgent> start(std::string& failure) {
        auto agent = std::unique_ptr<StandInAgent>(new StandInAgent());
        stdfs::path program;
        try {
            agent->root_.emplace();
            program = makeAgentBundle(agent->root_->path());
        } catch (const std::exception& error) {
            failure = error.what();
            return nullptr;
        }
        const auto& root = agent->root_->path();
        // Both ends read the Layout of the environment: this process's checks of the agent too.
        ::setenv("QUENLITH_ROOT", root.c_str(), 1);
        agent->socket_ = root / "group/runtime-v1.sock";
        const auto script = root / "script.json";
        writeWhole(script, R"({"routes":{"/api/models/status":{"status":200,"payload":{"state":"ready"}}}})");
        proc::ChildOptions options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root.string()};
        options.endsWithParent = true; // a killed run must not leave its agent behind
        auto child = proc::spawnChild(program,
                                      {"agent", "--socket", agent->socket_.string(), "--prepare-socket",
                                       (root / "run/runtime.sock").string(), "--log", (root / "agent.log").string(),
                                       "--script", script.string()},
                                      options);
        if (!child) {
            failure = "the agent cannot be started";
            return nullptr;
        }
        agent->process_.emplace(std::move(*child));
        const auto started = Clock::now();
        while (!stdfs::exists(agent->socket_) && Clock::now() - started < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto t0 = Clock::now();
        if (!agent->request()) {
            failure = "the agent did not answer the first request";
            return nullptr;
        }
        agent->firstMs_ = milliseconds(Clock::now() - t0);
        return agent;
    }
    ~StandInAgent() {
        if (process_) {
            process_->signal(SIGKILL);
            process_->wait();
        }
    }

    bool request() const {
        quenlith::engine::EngineControlSocket::ClientOptions client;
        client.socketPath = socket_;
        return quenlith::engine::EngineControlSocket::request(kRequest, client).has_value();
    }
    // One request's time in milliseconds, or none when it got no answer.
    std::optional<double> timedRequest() const {
        const auto begin = Clock::now();
        return request() ? std::optional<double>(milliseconds(Clock::now() - begin)) : std::nullopt;
    }
    const stdfs::path& socket() const { return socket_; }
    pid_t pid() const { return process_->pid(); }
    double firstMs() const { return firstMs_; }

private:
    StandInAgent() = default;
    std::optional<Root> root_;
    stdfs::path socket_;
    std::optional<proc::Child> process_;
    double firstMs_ = 0;
};

// The single client's p50, the baseline of the ratios: measured once per run.
double singleClientP50(const StandInAgent& agent) {
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        if (const auto ms = agent.timedRequest()) {
            times.push_back(*ms);
        }
    }
    return times.empty() ? 0 : percentile(times, 0.50);
}

void BM_AgentStatusRequest(benchmark::State& state) {
    std::string failure;
    const auto agent = StandInAgent::start(failure);
    if (!agent) {
        state.SkipWithError(failure.c_str());
        return;
    }
    std::vector<double> times;
    const double clientBefore = ownCPUMilliseconds();
    const double agentBefore = processCPUMilliseconds(agent->pid());
    for (auto _ : state) {
        const auto ms = agent->timedRequest();
        if (!ms) {
            state.SkipWithError("the agent did not answer");
            break;
        }
        times.push_back(*ms);
    }
    const double clientCPU = ownCPUMilliseconds() - clientBefore;
    const double agentCPU = processCPUMilliseconds(agent->pid()) - agentBefore;
    if (!times.empty()) {
        const auto requests = static_cast<double>(times.size());
        state.counters["client_cpu_ms"] = clientCPU / requests;
        state.counters["agent_cpu_ms"] = agentCPU / requests;
        state.counters["first_ms"] = agent->firstMs();
        state.counters["p50_ms"] = percentile(times, 0.50);
        state.counters["p95_ms"] = percentile(times, 0.95);
    }
}

// `clients` threads making `requests` requests each while `stalls` connections stay stalled mid-frame.
void statusUnderLoad(benchmark::State& state, int clients, int requests, std::size_t stalls) {
    std::string failure;
    const auto agent = StandInAgent::start(failure);
    if (!agent) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const double baseline = singleClientP50(*agent);
    std::vector<double> times;
    int refused = 0;
    const double agentBefore = processCPUMilliseconds(agent->pid());
    for (auto _ : state) {
        // Stalled for as long as the clients run; a connection the agent refused counts as it stands.
        const quenlith::testing::guardian::StalledConnections stalled(agent->socket(), stalls);
        std::mutex lock;
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                for (int r = 0; r < requests; ++r) {
                    const auto ms = agent->timedRequest();
                    std::lock_guard guard(lock);
                    if (ms) {
                        times.push_back(*ms);
                    } else {
                        ++refused;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const double agentCPU = processCPUMilliseconds(agent->pid()) - agentBefore;
    state.counters["refused"] = refused;
    if (!times.empty()) {
        state.counters["agent_cpu_ms"] = agentCPU / static_cast<double>(times.size() + static_cast<std::size_t>(refused));
        const double p95 = percentile(times, 0.95);
        state.counters["p50_ms"] = percentile(times, 0.50);
        state.counters["p95_ms"] = p95;
        state.counters["p95_ratio"] = baseline > 0 ? p95 / baseline : 0;
    }
}

void BM_AgentStatusCrowd(benchmark::State& state) { statusUnderLoad(state, 50, 20, 0); }
void BM_AgentStatusWhileStalled(benchmark::State& state) { statusUnderLoad(state, 3, 15, 30); }

} // namespace

BENCHMARK(BM_AgentStatusRequest)->Apply(quenlith::bench::iterations<200>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentStatusCrowd)->Apply(quenlith::bench::iterations<3>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentStatusWhileStalled)->Apply(quenlith::bench::iterations<3>)->Unit(benchmark::kMillisecond)->UseRealTime();
