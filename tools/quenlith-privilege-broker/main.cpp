// The test stand-in for the administrator prompt, run as root under a test root (QUENLITH_ROOT):
//
//   quenlith-privilege-broker --allow-uid <uid> [--answer approve|dismiss|deny]...
//
// Answers the requests of user <uid> with the scripted answers in order (the last repeats; approve
// when none is given): approve runs the command as root. Prints "ready" once it listens and one line
// per answered request ("answer=<answer> outcome=<kind> status=<status> prompt=<prompt>"); ends on
// SIGTERM or SIGINT. Exit status 0, 1 when it cannot serve, 2 for an unusable command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/layout/layout.hpp"
#include "platform/privileged/privilege_broker.hpp"

namespace privileged = quenlith::platform::privileged;

namespace {

int usage() {
    std::fprintf(stderr, "Usage: quenlith-privilege-broker --allow-uid UID [--answer approve|dismiss|deny]...\n");
    return 2;
}

const char* kindName(privileged::AdministratorOutcome::Kind kind) {
    switch (kind) {
    case privileged::AdministratorOutcome::Kind::exited:
        return "exited";
    case privileged::AdministratorOutcome::Kind::dismissed:
        return "dismissed";
    case privileged::AdministratorOutcome::Kind::notAuthorised:
        return "not_authorised";
    case privileged::AdministratorOutcome::Kind::failed:
        return "failed";
    }
    return "failed";
}

} // namespace

int main(int argc, char** argv) {
    std::optional<uid_t> allowed;
    std::vector<privileged::BrokerAnswer> answers;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--allow-uid" && !allowed) {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0') {
                return usage();
            }
            allowed = static_cast<uid_t>(uid);
        } else if (option == "--answer") {
            auto answer = privileged::brokerAnswerNamed(argv[i + 1]);
            if (!answer) {
                return usage();
            }
            answers.push_back(*answer);
        } else {
            return usage();
        }
    }
    if (!allowed || argc % 2 == 0) {
        return usage();
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::mutex output;
    auto broker = privileged::PrivilegeBroker::start(
        quenlith::platform::layout::Layout::fromEnvironment(), *allowed, answers,
        [&output](const privileged::PrivilegeBroker::Served& served) {
            std::lock_guard lock(output);
            std::printf("answer=%s outcome=%s status=%d prompt=%s\n", privileged::brokerAnswerName(served.answer),
                        kindName(served.outcome.kind), served.outcome.status, served.request.prompt.c_str());
            std::fflush(stdout);
        });
    if (!broker) {
        std::fprintf(stderr, "quenlith-privilege-broker: %s\n", broker.error().c_str());
        return 1;
    }
    {
        std::lock_guard lock(output);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    int received = 0;
    sigwait(&signals, &received);
    return 0;
}
