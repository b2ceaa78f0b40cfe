// The runtime agent and the application as the engine tests run them, one program built three ways:
// signed as the agent ("com.quenlith.runtime"), signed as the application ("com.quenlith.app") and
// unsigned.
//   agent --script FILE --log FILE [--socket PATH] [--prepare-socket PATH] [--deadline-ms N]
//     Serves the control socket and the preparation service with the script's answers (see
//     EngineTestAgent::loadScript) and logs every request as a JSON line; runs until killed.
//   request --body JSON [--socket PATH] [--wait-for FILE]
//     Sends one request with the product's check of the server; prints the reply and exits 0, or exits
//     3 with no reply. With --wait-for it first waits until FILE exists.
//   fork-request --body JSON [--socket PATH]
//     Connects, takes the greeting and checks the server as the client does, then lets a forked
//     child write the frame; prints "closed" when the server ends the connection without a reply (end of stream or reset).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "agent/engine_test_agent.hpp"
#include "engine/engine_contract.hpp"
#include "engine/engine_control_socket.hpp"
#include "platform/xpc/greeting.hpp"

namespace engine = quenlith::engine;
using Value = quenlith::platform::json::Value;

namespace {

std::map<std::string, std::string> optionsOf(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        options[argv[i]] = argv[i + 1];
    }
    return options;
}

std::string option(const std::map<std::string, std::string>& options, const std::string& name) {
    const auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

int runAgent(const std::map<std::string, std::string>& options) {
    engine::test::EngineTestAgent::Options agentOptions;
    agentOptions.controlSocket = option(options, "--socket");
    agentOptions.prepareSocket = option(options, "--prepare-socket");
    agentOptions.log = option(options, "--log");
    if (const auto deadline = option(options, "--deadline-ms"); !deadline.empty()) {
        agentOptions.deadline = std::chrono::milliseconds(std::stoll(deadline));
    }
    engine::test::EngineTestAgent agent(agentOptions);
    if (const auto script = option(options, "--script"); !script.empty()) {
        std::ifstream in(script);
        std::stringstream text;
        text << in.rdbuf();
        agent.loadScript(Value::parse(text.str(), nullptr, false));
    }
    if (const auto failed = agent.start()) {
        std::fprintf(stderr, "engine test agent: %s\n", failed->c_str());
        return 1;
    }
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

int runRequest(const std::map<std::string, std::string>& options) {
    if (const auto wait = option(options, "--wait-for"); !wait.empty()) {
        while (!std::filesystem::exists(wait)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    engine::EngineControlSocket::ClientOptions client;
    client.socketPath = option(options, "--socket");
    const auto reply = engine::EngineControlSocket::request(option(options, "--body"), client);
    if (!reply) {
        return 3;
    }
    std::printf("%s\n", reply->c_str());
    return 0;
}

int runForkRequest(const std::map<std::string, std::string>& options) {
    const std::string path = option(options, "--socket").empty() ? engine::EngineContract::socketPath().string()
                                                                  : option(options, "--socket");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    quenlith::platform::xpc::enablePassCredentials(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 2;
    }
    if (!quenlith::platform::xpc::receiveGreeting(fd, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        return 2;
    }
    if (!engine::EngineContract::verifySocket(fd, engine::EngineContract::service)) {
        return 2;
    }
    const std::string body = option(options, "--body");
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    }
    frame += body;
    const pid_t child = ::fork();
    if (child == 0) {
        const bool sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    std::printf("%s\n", got <= 0 ? "closed" : "answered");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    const std::string mode = argv[1];
    const auto options = optionsOf(argc, argv);
    if (mode == "agent") {
        return runAgent(options);
    }
    if (mode == "request") {
        return runRequest(options);
    }
    if (mode == "fork-request") {
        return runForkRequest(options);
    }
    return 64;
}
