/*
 * Replays a queue of prepared answers in place of a dialog, with one mutex guarding both the queue
 * and the record of alerts.
 */
#include "platform/shell/scripted_modal_alert.hpp"

#include "platform/locks/checked_mutex.hpp"

namespace quenlith::platform::shell {

ScriptedModalAlertPresenter::ScriptedModalAlertPresenter(std::vector<std::string> answers)
    : answers_(answers.begin(), answers.end()) {}

std::string ScriptedModalAlertPresenter::present(const ModalAlert& alert) {
    platform::locks::LockGuard lock(mutex_);
    // Recorded before the answer is chosen, so alerts that fall back to "Close" are kept too.
    shown_.push_back(alert);
    if (answers_.empty()) {
        return kCloseButton;
    }
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

std::vector<ModalAlert> ScriptedModalAlertPresenter::shown() const {
    platform::locks::LockGuard lock(mutex_);
    return shown_;
}

} // namespace quenlith::platform::shell
