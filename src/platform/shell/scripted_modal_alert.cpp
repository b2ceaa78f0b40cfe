#include "platform/shell/scripted_modal_alert.hpp"

namespace quenlith::platform::shell {

ScriptedModalAlertPresenter::ScriptedModalAlertPresenter(std::vector<std::string> answers)
    : answers_(answers.begin(), answers.end()) {}

std::string ScriptedModalAlertPresenter::present(const ModalAlert& alert) {
    std::lock_guard lock(mutex_);
    shown_.push_back(alert);
    if (answers_.empty()) {
        return kCloseButton;
    }
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

std::vector<ModalAlert> ScriptedModalAlertPresenter::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace quenlith::platform::shell
