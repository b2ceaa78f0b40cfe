// One client's status requests to the runtime agent over the control socket, as the application makes
// them: each request is a connection on which both ends check the other's code (the agent checks this
// program, signed as the application; this program checks the agent, a signed bundle of about 13 MB
// like the installed runtime). The agent is the engine tests' stand-in program as the bundle's main
// executable, so the figure is the control socket's and the peer checks' cost, not a model's.
// Counters: first_ms (the first request, nothing of either program checked before), p50_ms and p95_ms
// of the requests after it (the goal: p50 at most 2 ms), and the processor time a request costs this
// client (client_cpu_ms) and the agent (agent_cpu_ms), which a busy machine does not inflate the way
// it does the wall time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

void BM_AgentStatusRequest(benchmark::State& state) {
    std::optional<Root> root;
    stdfs::path agentProgram;
    try {
        root.emplace();
        agentProgram = makeAgentBundle(root->path());
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
        return;
    }
    // Both ends read the Layout of the environment: this process's checks of the agent too.
    ::setenv("QUENLITH_ROOT", root->path().c_str(), 1);
    const auto socket = root->path() / "group/runtime-v1.sock";
    const auto script = root->path() / "script.json";
    writeWhole(script, R"({"routes":{"/api/models/status":{"status":200,"payload":{"state":"ready"}}}})");
    proc::ChildOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUENLITH_ROOT=" + root->path().string()};
    options.endsWithParent = true; // a killed run must not leave its agent behind
    auto agent = proc::spawnChild(agentProgram,
                                  {"agent", "--socket", socket.string(), "--prepare-socket",
                                   (root->path() / "run/runtime.sock").string(), "--log",
                                   (root->path() / "agent.log").string(), "--script", script.string()},
                                  options);
    if (!agent) {
        state.SkipWithError("the agent cannot be started");
        return;
    }
    const auto stopAgent = [&] {
        agent->signal(SIGKILL);
        agent->wait();
    };
    const auto started = Clock::now();
    while (!stdfs::exists(socket) && Clock::now() - started < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    quenlith::engine::EngineControlSocket::ClientOptions client;
    client.socketPath = socket;
    const auto t0 = Clock::now();
    const auto first = quenlith::engine::EngineControlSocket::request(kRequest, client);
    const double firstMs = milliseconds(Clock::now() - t0);
    if (!first) {
        stopAgent();
        state.SkipWithError("the agent did not answer the first request");
        return;
    }
    std::vector<double> times;
    const double clientBefore = ownCPUMilliseconds();
    const double agentBefore = processCPUMilliseconds(agent->pid());
    for (auto _ : state) {
        const auto begin = Clock::now();
        const auto reply = quenlith::engine::EngineControlSocket::request(kRequest, client);
        times.push_back(milliseconds(Clock::now() - begin));
        if (!reply) {
            state.SkipWithError("the agent did not answer");
            break;
        }
    }
    const double clientCPU = ownCPUMilliseconds() - clientBefore;
    const double agentCPU = processCPUMilliseconds(agent->pid()) - agentBefore;
    stopAgent();
    if (!times.empty()) {
        const auto requests = static_cast<double>(times.size());
        state.counters["client_cpu_ms"] = clientCPU / requests;
        state.counters["agent_cpu_ms"] = agentCPU / requests;
        state.counters["first_ms"] = firstMs;
        state.counters["p50_ms"] = percentile(times, 0.50);
        state.counters["p95_ms"] = percentile(times, 0.95);
    }
}

} // namespace

BENCHMARK(BM_AgentStatusRequest)->Apply(quenlith::bench::iterations<200>)->Unit(benchmark::kMillisecond)->UseRealTime();
