/*
 * Turns two facts, whether the daemon's property list exists and how the service manager answers a
 * print request, into one of three registration states.
 */
#include "update/launchd_item_status.hpp"

#include <sys/stat.h>

#include "platform/launch/domain_target.hpp"
#include "platform/launch/service_manager.hpp"
#include "policy_clients/policy_service_footprint.hpp"

namespace quenlith::update {

LaunchdItemStatus daemonLaunchdItemStatus(const platform::layout::Layout& layout) {
    struct stat status {};
    const auto definition = layout.resolve(clients::PolicyServiceFootprint::launchdDefinition);
    // The entry itself is examined, so a dangling link still counts as present. Any lstat failure,
    // not just a missing file, ends here without asking the service manager.
    if (::lstat(definition.c_str(), &status) != 0) {
        return LaunchdItemStatus::notFound;
    }
    const auto manager = platform::launch::makeServiceManager(layout);
    const auto answer = manager->print(platform::launch::DomainTarget{
        platform::launch::DomainTarget::Domain::system, 0, "com.quenlith.policyd"});
    if (answer.status == 0) {
        return LaunchdItemStatus::enabled;
    }
    return answer.status == 113 ? LaunchdItemStatus::notRegistered : LaunchdItemStatus::notFound;
}

} // namespace quenlith::update
