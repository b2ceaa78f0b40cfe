#pragma once

#include "update_helper/in_place_apply.hpp"

namespace quenlith::update_helper {

// Settles what apply runs that were killed left beside the installed application; every run of the
// helper calls it first, whatever its mode. Only folders of the staging folders' exact naming that
// belong to this user, are no links, and that no live run holds locked are looked at:
// - without a record, nothing was changed yet: the folder (a verified candidate, a probe) goes;
// - the installed application is the recorded candidate: it is verified in place and the lease
//   completed, or the prior copy is swapped back, verified and the lease cancelled;
// - the installed application is the recorded prior build: the lease is cancelled and the folder goes
//   (after the prior copy verified in place, when an exchange may already have happened);
// - when neither copy verifies, both trees stay and the record is marked preserved, as a run that
//   ends that way leaves them; preserved folders and anything unrecognised are left alone;
// - a folder whose lease the daemon never answered for (within the lease client's busy limit) stays
//   with its record, so that a later run ends the lease.
// Best effort: it reports nothing and never stops the run.
//
// `pass` settledOnly puts the installed application in its final place (forward or back, verified)
// and asks the daemon nothing: leases stay and every folder keeps its record, so that a whole pass
// afterwards ends them. The watch relaunches the application between the two, so that a daemon that
// is slow to answer never keeps the user waiting for it. A folder whose two trees fail is preserved
// (with its lease ended) in either pass.
enum class RecoveryPass { settledOnly, whole };
void recoverInterruptedApplies(const ApplyServices& services, RecoveryPass pass = RecoveryPass::whole);

} // namespace quenlith::update_helper
