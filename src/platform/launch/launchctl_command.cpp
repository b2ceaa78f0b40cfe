/*
 * Dispatches a launchctl command line to the service manager. Each verb checks its argument count
 * and parses its target before calling the manager, so a malformed line has no effect and ends in
 * a usage result. What the manager answers is passed back unchanged, except that bootstrap merges
 * the answers for several paths into one.
 */
#include "platform/launch/launchctl_command.hpp"

#include <charconv>

#include "platform/launch/launchctl_status.hpp"

namespace quenlith::platform::launch {
namespace {

constexpr const char* kUsage =
    "Usage: launchctl print <domain-target | service-target>\n"
    "       launchctl bootstrap <domain-target> <plist-path>...\n"
    "       launchctl kickstart [-k] <service-target>\n"
    "       launchctl bootout <service-target>\n"
    "       launchctl asuser <uid> <program> [arguments...]\n";

LaunchctlResult usage(const std::string& why) {
    return LaunchctlResult{launchctl_status::usage, "", why + "\n" + kUsage};
}

// Joins the texts of all parts but keeps the first failing status: parts ending in 0, 5 and 122
// give 5 overall.
void append(LaunchctlResult& into, const LaunchctlResult& part) {
    into.output += part.output;
    into.errorOutput += part.errorOutput;
    if (into.status == 0) {
        into.status = part.status;
    }
}

} // namespace

LaunchctlResult runLaunchctl(ServiceManager& manager, const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return usage("No subcommand given.");
    }
    const std::string& verb = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());

    if (verb == "print") {
        if (rest.size() != 1) {
            return usage("print takes one target.");
        }
        const auto target = parseDomainTarget(rest[0]);
        if (!target) {
            return usage("Unrecognized target specifier.");
        }
        return manager.print(*target);
    }
    if (verb == "bootstrap") {
        if (rest.size() < 2) {
            return usage("bootstrap takes a domain target and at least one path.");
        }
        const auto domain = parseDomainTarget(rest[0]);
        // A job is loaded into a domain, so a target with a label, such as "system/a", is refused
        // here.
        if (!domain || domain->isService()) {
            return usage("Unrecognized domain specifier.");
        }
        LaunchctlResult all;
        // A failed path does not end the loop; the later ones are still loaded and their messages
        // added.
        for (std::size_t i = 1; i < rest.size(); ++i) {
            std::error_code ec;
            // A relative path is resolved against this process's working directory. If that fails,
            // the path is handed on as it was typed.
            const auto path = std::filesystem::absolute(rest[i], ec);
            append(all, manager.bootstrap(*domain, ec ? std::filesystem::path(rest[i]) : path));
        }
        return all;
    }
    if (verb == "kickstart") {
        bool kill = false;
        std::size_t at = 0;
        // Leaves `at` on the first word that is not an option. For "-k system/a" it stops at 1,
        // and the size of 2 equals `at + 1`; a repeated "-k" changes nothing.
        for (; at < rest.size() && rest[at].starts_with("-"); ++at) {
            if (rest[at] != "-k") {
                return usage("Unrecognized option " + rest[at] + ".");
            }
            kill = true;
        }
        if (rest.size() != at + 1) {
            return usage("kickstart takes one service target.");
        }
        const auto service = parseDomainTarget(rest[at]);
        if (!service || !service->isService()) {
            return usage("Unrecognized service specifier.");
        }
        return manager.kickstart(*service, kill);
    }
    if (verb == "bootout") {
        if (rest.size() != 1) {
            return usage("bootout takes one service target.");
        }
        const auto service = parseDomainTarget(rest[0]);
        if (!service || !service->isService()) {
            return usage("Unrecognized service specifier.");
        }
        return manager.bootout(*service);
    }
    if (verb == "asuser") {
        if (rest.size() < 2) {
            return usage("asuser takes a uid and a program.");
        }
        // Borrowing the "gui/" form applies the target parser's uid rules: "501" gives 501, while
        // "007" and "-1" are refused.
        const auto target = parseDomainTarget("gui/" + rest[0]);
        if (!target) {
            return usage("Invalid uid.");
        }
        return manager.asuser(target->uid, std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    return usage("Unrecognized subcommand: " + verb);
}

} // namespace quenlith::platform::launch
