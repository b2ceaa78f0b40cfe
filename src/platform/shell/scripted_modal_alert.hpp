#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/locks/checked_mutex.hpp"
#include "platform/shell/modal_alert.hpp"

namespace quenlith::platform::shell {

// Answers alerts from a script, for tests: each alert takes the next scripted label; once the script
// is used up, every alert answers "Close". Every alert shown is kept, in order.
class ScriptedModalAlertPresenter final : public ModalAlertPresenter {
public:
    explicit ScriptedModalAlertPresenter(std::vector<std::string> answers = {});
    std::string present(const ModalAlert& alert) override;
    std::vector<ModalAlert> shown() const;

private:
    mutable platform::locks::CheckedMutex mutex_;
    std::deque<std::string> answers_;
    std::vector<ModalAlert> shown_;
};

} // namespace quenlith::platform::shell
