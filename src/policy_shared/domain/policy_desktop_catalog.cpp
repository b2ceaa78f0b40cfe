/*
 * Tells whether an executable belongs to the desktop session by looking up its file name in a
 * fixed table, and hands back the matching entry with its reason, or null. The lookup cuts the
 * path down to its last component, then walks the table in order and lets the first match decide.
 * The table and its texts are compile-time constants, so the pointers and views given out stay
 * valid for the whole run and calls need no order or locking. The directory is dropped before the
 * comparison, so a match speaks for the name only; whether the file is platform code is not
 * decided here.
 */
#include "policy_shared/domain/policy_desktop_catalog.hpp"

#include <algorithm>
#include <array>

namespace quenlith::policy {
namespace {

// The reasons are views of string literals, which live as long as the program. Entries that share
// a reason therefore share one text, and copying an entry copies no characters.
constexpr std::string_view kDisplayServer =
    "a display server: it draws every window, and each program with a window is judged as its client";
constexpr std::string_view kWindowManager =
    "the compositor or window manager: without it no window can be placed, moved or closed";
constexpr std::string_view kSession = "the session manager: ending it ends the user's whole desktop session";
// Adjacent literals are joined into one string, so the space before the first closing quote is
// what keeps "allowed" and "applications" apart.
constexpr std::string_view kPanel = "a panel, dock or desktop background: how the user reaches the allowed "
                                    "applications and the product's own menu-bar item";
constexpr std::string_view kNotifications = "the notification service: it shows what other programs send it";
constexpr std::string_view kInputMethod = "an input method: without it the user cannot type their language";
constexpr std::string_view kPortal = "a desktop portal: allowed applications open and save files through it";
constexpr std::string_view kSettings =
    "a settings daemon of the desktop: keyboard, display, power and theme settings every window relies on";
constexpr std::string_view kAccessibility = "accessibility: a user who needs it must keep it";
constexpr std::string_view kPrompt =
    "a prompt the system shows for a password or an authorisation, which an allowed task may need";
constexpr std::string_view kLocker = "the screen locker: ending it would unlock the screen";
constexpr std::string_view kFileManager = "the desktop's file manager, which sessions never block";
constexpr std::string_view kHelper = "a helper of the session that holds a display connection to do its work "
                                     "(sound, the session bus, the clock) and shows no window of its own";

// The element type and the count are deduced from the entries, so a new program needs one new line
// and no number to update. Comparison is case-sensitive, which is why both "thunar" and "Thunar"
// are listed. A starred name needs at least one character after its prefix, so
// "xdg-desktop-portal" has its own entry beside "xdg-desktop-portal-*". Order matters only if two
// entries can match the same file name: the earlier one then supplies the reason.
constexpr std::array kMembers{
    PolicyDesktopMember{"Xorg", kDisplayServer},
    PolicyDesktopMember{"Xwayland", kDisplayServer},
    PolicyDesktopMember{"Xephyr", kDisplayServer},
    PolicyDesktopMember{"Xvfb", kDisplayServer},
    PolicyDesktopMember{"Xnest", kDisplayServer},
    PolicyDesktopMember{"gnome-shell", kWindowManager},
    PolicyDesktopMember{"mutter", kWindowManager},
    PolicyDesktopMember{"kwin_x11", kWindowManager},
    PolicyDesktopMember{"kwin_wayland", kWindowManager},
    PolicyDesktopMember{"kwin_wayland_wrapper", kWindowManager},
    PolicyDesktopMember{"xfwm4", kWindowManager},
    PolicyDesktopMember{"marco", kWindowManager},
    PolicyDesktopMember{"metacity", kWindowManager},
    PolicyDesktopMember{"muffin", kWindowManager},
    PolicyDesktopMember{"cinnamon", kWindowManager},
    PolicyDesktopMember{"budgie-wm", kWindowManager},
    PolicyDesktopMember{"openbox", kWindowManager},
    PolicyDesktopMember{"fluxbox", kWindowManager},
    PolicyDesktopMember{"icewm", kWindowManager},
    PolicyDesktopMember{"i3", kWindowManager},
    PolicyDesktopMember{"sway", kWindowManager},
    PolicyDesktopMember{"weston", kWindowManager},
    PolicyDesktopMember{"labwc", kWindowManager},
    PolicyDesktopMember{"wayfire", kWindowManager},
    PolicyDesktopMember{"Hyprland", kWindowManager},
    PolicyDesktopMember{"picom", kWindowManager},
    PolicyDesktopMember{"compton", kWindowManager},
    PolicyDesktopMember{"gnome-session-binary", kSession},
    PolicyDesktopMember{"gnome-session-ctl", kSession},
    PolicyDesktopMember{"ksmserver", kSession},
    PolicyDesktopMember{"plasma_session", kSession},
    PolicyDesktopMember{"startplasma-x11", kSession},
    PolicyDesktopMember{"startplasma-wayland", kSession},
    PolicyDesktopMember{"xfce4-session", kSession},
    PolicyDesktopMember{"lxsession", kSession},
    PolicyDesktopMember{"lxqt-session", kSession},
    PolicyDesktopMember{"mate-session", kSession},
    PolicyDesktopMember{"cinnamon-session", kSession},
    PolicyDesktopMember{"gdm-x-session", kSession},
    PolicyDesktopMember{"gdm-wayland-session", kSession},
    PolicyDesktopMember{"plasmashell", kPanel},
    PolicyDesktopMember{"xfce4-panel", kPanel},
    PolicyDesktopMember{"wrapper-2.0", kPanel},
    PolicyDesktopMember{"xfdesktop", kPanel},
    PolicyDesktopMember{"lxpanel", kPanel},
    PolicyDesktopMember{"lxqt-panel", kPanel},
    PolicyDesktopMember{"mate-panel", kPanel},
    PolicyDesktopMember{"budgie-panel", kPanel},
    PolicyDesktopMember{"tint2", kPanel},
    PolicyDesktopMember{"polybar", kPanel},
    PolicyDesktopMember{"waybar", kPanel},
    PolicyDesktopMember{"swaybg", kPanel},
    PolicyDesktopMember{"nm-applet", kPanel},
    PolicyDesktopMember{"notification-daemon", kNotifications},
    PolicyDesktopMember{"dunst", kNotifications},
    PolicyDesktopMember{"mako", kNotifications},
    PolicyDesktopMember{"xfce4-notifyd", kNotifications},
    PolicyDesktopMember{"mate-notification-daemon", kNotifications},
    PolicyDesktopMember{"swaync", kNotifications},
    PolicyDesktopMember{"ibus-daemon", kInputMethod},
    PolicyDesktopMember{"ibus-ui-gtk3", kInputMethod},
    PolicyDesktopMember{"ibus-x11", kInputMethod},
    PolicyDesktopMember{"ibus-extension-gtk3", kInputMethod},
    PolicyDesktopMember{"ibus-portal", kInputMethod},
    PolicyDesktopMember{"fcitx", kInputMethod},
    PolicyDesktopMember{"fcitx5", kInputMethod},
    PolicyDesktopMember{"uim-xim", kInputMethod},
    PolicyDesktopMember{"xdg-desktop-portal", kPortal},
    PolicyDesktopMember{"xdg-desktop-portal-*", kPortal},
    PolicyDesktopMember{"gsd-*", kSettings},
    PolicyDesktopMember{"csd-*", kSettings},
    PolicyDesktopMember{"xfsettingsd", kSettings},
    PolicyDesktopMember{"xsettingsd", kSettings},
    PolicyDesktopMember{"kded5", kSettings},
    PolicyDesktopMember{"kded6", kSettings},
    PolicyDesktopMember{"mate-settings-daemon", kSettings},
    PolicyDesktopMember{"at-spi-bus-launcher", kAccessibility},
    PolicyDesktopMember{"at-spi2-registryd", kAccessibility},
    PolicyDesktopMember{"orca", kAccessibility},
    PolicyDesktopMember{"polkit-gnome-authentication-agent-1", kPrompt},
    PolicyDesktopMember{"polkit-kde-authentication-agent-1", kPrompt},
    PolicyDesktopMember{"polkit-mate-authentication-agent-1", kPrompt},
    PolicyDesktopMember{"lxpolkit", kPrompt},
    PolicyDesktopMember{"lxqt-policykit-agent", kPrompt},
    PolicyDesktopMember{"gcr-prompter", kPrompt},
    PolicyDesktopMember{"pinentry-*", kPrompt},
    PolicyDesktopMember{"gnome-screensaver", kLocker},
    PolicyDesktopMember{"gnome-screensaver-dialog", kLocker},
    PolicyDesktopMember{"xscreensaver", kLocker},
    PolicyDesktopMember{"light-locker", kLocker},
    PolicyDesktopMember{"xfce4-screensaver", kLocker},
    PolicyDesktopMember{"xfce4-screensaver-dialog", kLocker},
    PolicyDesktopMember{"mate-screensaver", kLocker},
    PolicyDesktopMember{"cinnamon-screensaver", kLocker},
    PolicyDesktopMember{"kscreenlocker_greet", kLocker},
    PolicyDesktopMember{"swaylock", kLocker},
    PolicyDesktopMember{"i3lock", kLocker},
    PolicyDesktopMember{"xss-lock", kLocker},
    PolicyDesktopMember{"nautilus", kFileManager},
    PolicyDesktopMember{"nemo", kFileManager},
    PolicyDesktopMember{"nemo-desktop", kFileManager},
    PolicyDesktopMember{"caja", kFileManager},
    PolicyDesktopMember{"thunar", kFileManager},
    PolicyDesktopMember{"Thunar", kFileManager},
    PolicyDesktopMember{"dolphin", kFileManager},
    PolicyDesktopMember{"pcmanfm", kFileManager},
    PolicyDesktopMember{"pcmanfm-qt", kFileManager},
    PolicyDesktopMember{"pulseaudio", kHelper},
    PolicyDesktopMember{"dbus-launch", kHelper},
    PolicyDesktopMember{"gnome-shell-calendar-server", kHelper},
};

// `name` is the pattern from the table and `fileName` the bare file name, so the two arguments
// cannot be swapped.
bool matches(std::string_view name, std::string_view fileName) {
    // Only a star in the last position is special; anywhere else it would be compared as an
    // ordinary character.
    if (name.ends_with('*')) {
        // The name holds at least the star here, so the subtraction cannot wrap. "gsd-*" gives the
        // prefix "gsd-".
        const auto prefix = name.substr(0, name.size() - 1);
        // The strict comparison demands something after the prefix: "gsd-power" has 9 characters
        // against 4 and matches, while a bare "gsd-" has 4 against 4 and does not.
        return fileName.size() > prefix.size() && fileName.starts_with(prefix);
    }
    // Without a star the whole name must be equal. "i3" thus does not cover "i3lock", which has
    // its own entry with the locker's reason.
    return fileName == name;
}

} // namespace

// The span refers to the table itself, without a copy, and gives read-only access.
std::span<const PolicyDesktopMember> desktopCatalog() { return kMembers; }

// Works on the text of the path alone: the file need not exist, and symbolic links are not
// followed.
const PolicyDesktopMember* desktopMemberOf(std::string_view executablePath) {
    // The last slash counts: in "/usr/bin/gnome-shell" it is at index 8, so the file name starts
    // at index 9.
    const auto slash = executablePath.rfind('/');
    // A path without a slash is taken as a file name already. One that ends in a slash leaves an
    // empty name, which is allowed for `substr` and matches no entry.
    const auto fileName = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
    const auto it = std::find_if(kMembers.begin(), kMembers.end(),
                                 [&](const PolicyDesktopMember& member) { return matches(member.name, fileName); });
    // Turns the iterator into a plain pointer into the static table. The caller does not own it
    // and must test for null before reading the reason.
    return it == kMembers.end() ? nullptr : &*it;
}

} // namespace quenlith::policy
