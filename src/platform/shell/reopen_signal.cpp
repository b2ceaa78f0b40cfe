/*
 * Carries a "show your window" request between copies of the program over the D-Bus session bus:
 * post emits one signal and returns, while observe keeps a connection and a subscription that
 * route each matching signal to the stored handler. The connection outlives stopObserving, so a
 * later observe reuses it, and the destructor releases it after unsubscribing.
 */
#include "platform/shell/reopen_signal.hpp"

#include <gio/gio.h>

namespace quenlith::platform::shell {

struct ReopenSignal::Impl {
    GDBusConnection* connection = nullptr;
    guint subscription = 0;
    std::function<void()> handler;

    static void received(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->handler) {
            self->handler();
        }
    }
};

ReopenSignal::ReopenSignal() : impl_(std::make_unique<Impl>()) {}

ReopenSignal::~ReopenSignal() {
    stopObserving();
    if (impl_->connection != nullptr) {
        g_object_unref(impl_->connection);
    }
}

bool ReopenSignal::post() {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const gboolean sent = g_dbus_connection_emit_signal(connection, nullptr, path, interface, member, nullptr, &error);
    g_clear_error(&error);
    // Emitting only queues the message, so the flush has to come before the reference is dropped
    // and a short-lived caller exits.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return sent != FALSE;
}

bool ReopenSignal::observe(std::function<void()> handler) {
    // Drops an earlier subscription first; otherwise its id would be overwritten and it could no
    // longer be removed.
    stopObserving();
    if (impl_->connection == nullptr) {
        GError* error = nullptr;
        impl_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        g_clear_error(&error);
        if (impl_->connection == nullptr) {
            return false;
        }
    }
    impl_->handler = std::move(handler);
    // The null sender matches any sender. The callback gets the raw Impl pointer, whose heap
    // address stays fixed while this object lives.
    impl_->subscription = g_dbus_connection_signal_subscribe(impl_->connection, nullptr, interface, member, path,
                                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::received,
                                                             impl_.get(), nullptr);
    return true;
}

void ReopenSignal::stopObserving() {
    if (impl_->connection != nullptr && impl_->subscription != 0) {
        g_dbus_connection_signal_unsubscribe(impl_->connection, impl_->subscription);
        impl_->subscription = 0;
    }
    impl_->handler = nullptr;
}

} // namespace quenlith::platform::shell
