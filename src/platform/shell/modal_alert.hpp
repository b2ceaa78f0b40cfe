#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"
#include "platform/shell/modal_alert_presenter_interface.hpp"

namespace quenlith::platform::shell {

// The label every alert answers when no choice could be made (no display, window closed).
inline constexpr const char* kCloseButton = "Close";

// A GTK message dialog kept above other windows. Without a display (GTK cannot open one) the alert
// is written to `logger` and answers "Close"; closing the window answers "Close" too. Call it from
// the thread that runs GTK (the main thread).
class GtkModalAlertPresenter final : public ModalAlertPresenter {
public:
    explicit GtkModalAlertPresenter(log::Logger logger);
    std::string present(const ModalAlert& alert) override;

private:
    log::Logger logger_;
};

} // namespace quenlith::platform::shell
