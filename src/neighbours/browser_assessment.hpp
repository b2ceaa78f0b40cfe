#pragma once

#include <string>
#include <vector>

namespace quenlith::neighbours {

// One task the user approved before: its reference ("T1", "T2", ... by position) and the purpose the
// user gave for it.
struct BrowserApprovedTask {
    std::string ref;
    std::string explanation;
    friend bool operator==(const BrowserApprovedTask&, const BrowserApprovedTask&) = default;
};

// The permission-assessment context that the browser coordinator builds, the decision pipeline
// carries and the model's prompts read: in mode "explanation" the user's new explanation, in mode
// "check" the approved tasks in the order they are offered to the model.
struct BrowserAssessmentContext {
    std::string mode;
    std::string explanation;
    std::vector<BrowserApprovedTask> approvedTasks;
    friend bool operator==(const BrowserAssessmentContext&, const BrowserAssessmentContext&) = default;
};

// The model's access verdict for a page: the ACCESS word ("ORDINARY", "DENIED", "NEW_TASK" or a task
// reference) and the reason shown to the user for a refused explanation (empty as the model gives it).
struct BrowserPermissionAssessment {
    std::string access;
    std::string userFacingReason;
    friend bool operator==(const BrowserPermissionAssessment&, const BrowserPermissionAssessment&) = default;
};

} // namespace quenlith::neighbours
