// com.quenlith.policyd: the Guardian daemon, started on demand by the service manager as root.
#include "policyd/service/policy_daemon_entry.hpp"

int main(int argc, char** argv) { return quenlith::policyd::policyDaemonMain(argc, argv); }
