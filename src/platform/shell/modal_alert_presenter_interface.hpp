#pragma once

#include <string>
#include <vector>

namespace quenlith::platform::shell {

// A modal warning alert: a title, an informative text and buttons in the order given (the first is
// the default).
struct ModalAlert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    friend bool operator==(const ModalAlert&, const ModalAlert&) = default;
};

// Shows alerts and waits for the user's choice.
class ModalAlertPresenter {
public:
    virtual ~ModalAlertPresenter() = default;
    // Blocks until the alert is answered; the label of the chosen button.
    virtual std::string present(const ModalAlert& alert) = 0;
};

} // namespace quenlith::platform::shell
