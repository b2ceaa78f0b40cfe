/*
 * Copies the view because GIO needs a null-terminated string, and drops the error's details, so
 * callers learn only whether the launch succeeded.
 */
#include "platform/shell/default_handler.hpp"

#include <string>

#include <gio/gio.h>

namespace quenlith::platform::shell {

bool openWithDefaultHandler(std::string_view url) {
    const std::string text(url);
    GError* error = nullptr;
    const gboolean opened = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
    g_clear_error(&error);
    return opened != FALSE;
}

} // namespace quenlith::platform::shell
