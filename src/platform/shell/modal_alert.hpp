#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/log/logger.hpp"

namespace quenlith::platform::shell {

// A modal warning alert: a title, an informative text and buttons in the order given (the first is
// the default).
struct ModalAlert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    friend bool operator==(const ModalAlert&, const ModalAlert&) = default;
};

// The label every alert answers when no choice could be made (no display, window closed).
inline constexpr const char* kCloseButton = "Close";

// Shows alerts and waits for the user's choice.
class ModalAlertPresenter {
public:
    virtual ~ModalAlertPresenter() = default;
    // Blocks until the alert is answered; the label of the chosen button.
    virtual std::string present(const ModalAlert& alert) = 0;
};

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
