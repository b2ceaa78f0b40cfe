// The runtime agent QuenlithRuntime: the per-user program that hosts the model, the browser socket
// server and the application's control channel while a focus session is prepared or runs.
#include "agent/runtime_agent_main.hpp"
#include "platform/proc/non_dumpable.hpp"

// No other process of the user may write into the agent, from its exec on: installed execute-only, it starts
// non-dumpable, and it ends at once if it did not.
QUENLITH_NON_DUMPABLE_FROM_EXEC();

int main(int argc, char** argv) { return quenlith::agent::runtimeAgentMain(argc, argv); }
