/*
 * Puts the application shell on GTK: one undecorated window holding a WebKit web view, plus an
 * indicator with a menu. The toolkit's signals arrive at static functions of `Impl`, which get the
 * `Impl` pointer as user data and pass the event on to the stored handlers if they are set. Page
 * requests on the custom scheme are wrapped as tasks that the handler answers through `respond` or
 * `fail`. The public methods work on the same `Impl` and mostly do nothing while the widget they
 * need is null, so they can be called before `buildWindow` or after `closeWindow`.
 */
#include "platform/shell/gtk_application_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "platform/shell/template_icon.hpp"

namespace quenlith::platform::shell {
namespace {

constexpr int kWindowWidth = 960;
constexpr int kWindowHeight = 680;
constexpr int kMinimumWidth = 760;
constexpr int kMinimumHeight = 560;
// Icon name looked up in the user's theme when `templateIconFile` yields no file.
constexpr const char* kFallbackIcon = "preferences-system-time-symbolic";

// Reads a request body from a GInputStream. It holds its own reference, so the stream outlives
// whoever handed it over.
class GtkBodyStream final : public SchemeBodyStream {
public:
    explicit GtkBodyStream(GInputStream* stream) : stream_(G_INPUT_STREAM(g_object_ref(stream))) {}
    ~GtkBodyStream() override { g_object_unref(stream_); }
    // A GInputStream is readable from the moment it exists, so there is nothing to open.
    bool open() override { return true; }
    long read(char* buffer, std::size_t size) override {
        // Blocks until some bytes are there. The result is GIO's: the count read, which may be
        // less than `size`, 0 at the end and -1 on an error, whose details are dropped.
        return static_cast<long>(g_input_stream_read(stream_, buffer, size, nullptr, nullptr));
    }
    void close() override { g_input_stream_close(stream_, nullptr, nullptr); }

private:
    GInputStream* stream_;
};

// One request of the scheme; WebKitGTK never stops one, so each is answered exactly once.
class GtkSchemeTask final : public SchemeTask {
public:
    // The extra reference lets the handler keep the task and answer after WebKit's callback has
    // returned.
    explicit GtkSchemeTask(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~GtkSchemeTask() override { g_object_unref(request_); }

    std::optional<std::string> url() const override {
        const char* uri = webkit_uri_scheme_request_get_uri(request_);
        return uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    }
    std::optional<std::string> method() const override {
        const char* method = webkit_uri_scheme_request_get_http_method(request_);
        return method != nullptr ? std::optional<std::string>(method) : std::nullopt;
    }
    // No body is offered as ready bytes; callers have to take it from `bodyStream`.
    std::optional<std::string> bodyBytes() override { return std::nullopt; }
    std::shared_ptr<SchemeBodyStream> bodyStream() override {
        GInputStream* body = webkit_uri_scheme_request_get_http_body(request_);
        if (body == nullptr) {
            return nullptr;
        }
        auto stream = std::make_shared<GtkBodyStream>(body);
        // The getter returns a reference that belongs to the caller. GtkBodyStream has taken its
        // own by now, so this one is dropped or the stream would leak.
        g_object_unref(body);
        return stream;
    }
    void respond(int status, const HeaderFields& headers, const std::string& body) override {
        // `g_bytes_new` copies the body, so `body` may go away while WebKit is still reading. From
        // here each object holds a reference to the one before it (response, stream, bytes), and
        // every local reference is dropped once it has been passed on.
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
        SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : headers) {
            // WebKit takes the MIME type from the response's own property, so this field is set
            // there as well as in the header list. The comparison is case-sensitive: a field
            // spelled "content-type" reaches the headers only.
            if (name == "Content-Type") {
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            }
            // Replacing rather than appending means that the last value wins if a name comes
            // twice.
            soup_message_headers_replace(fields, name.c_str(), value.c_str());
        }
        // This call takes over `fields`, which is why they are not released here, unlike
        // `response` below.
        webkit_uri_scheme_response_set_http_headers(response, fields);
        webkit_uri_scheme_request_finish_with_response(request_, response);
        g_object_unref(response);
    }
    // Ends the request as a failed load instead of an HTTP answer: `status` becomes the code of
    // the GError and `reason` its message. WebKit does not take the error over, so it is freed
    // here.
    void fail(int status, const std::string& reason) override {
        GError* error = g_error_new_literal(g_quark_from_static_string("quenlith-scheme"), status, reason.c_str());
        webkit_uri_scheme_request_finish_error(request_, error);
        g_error_free(error);
    }

private:
    WebKitURISchemeRequest* request_;
};

} // namespace

// State behind the shell. Its address is the user data of the signal connections and of the scheme
// callback, so it has to stay at one place in memory while they can fire; the shell holds it by
// pointer for that. The widget pointers are null until `buildWindow` or `buildStatusItem` fills
// them.
struct GtkApplicationShell::Impl {
    GtkShellOptions options;
    log::Logger logger{"com.quenlith.app", "shell", log::systemSink()};
    WebViewHandlers handlers;
    StatusItemHandlers itemHandlers;
    GtkWidget* window = nullptr;
    WebKitWebView* webView = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* timeItem = nullptr;
    GtkWidget* timeSeparator = nullptr;
    // Last state reported by `windowState`, not the last one asked for.
    bool fullscreen = false;
    bool iconified = false;

    static void schemeRequest(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->handlers.startSchemeTask) {
            self->handlers.startSchemeTask(std::make_shared<GtkSchemeTask>(request));
        }
    }

    // Turns a message from the page into JSON text for the handler. A string keeps its quotes: the
    // page's value close arrives as "close" with the quotation marks in it. A value JSON cannot
    // express, such as undefined, gives no body, and the handler is still called.
    static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::optional<std::string> body;
        if (JSCValue* value = webkit_javascript_result_get_js_value(result); value != nullptr) {
            if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
                body = json;
                g_free(json);
            }
        }
        if (self->handlers.scriptMessage) {
            self->handlers.scriptMessage("windowControl", body);
        }
    }

    // Settles navigations and new-window requests. TRUE tells WebKit that the decision has been
    // made here, so each path returning it must first have called use or ignore on the decision;
    // FALSE leaves it to WebKit.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE; // responses: WebKit's own handling
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::optional<std::string> url;
        if (WebKitURIRequest* request = webkit_navigation_action_get_request(action); request != nullptr) {
            if (const char* uri = webkit_uri_request_get_uri(request); uri != nullptr) {
                url = uri;
            }
        }
        // A new window is refused in every case, and the handler only learns the URL that was
        // wanted, which may be none. This comes before the navigation check, so `decideNavigation`
        // is not asked about it.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            if (self->handlers.newWindowRequested) {
                self->handlers.newWindowRequested(url);
            }
            return TRUE;
        }
        NavigationRequest navigation;
        navigation.linkActivated =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        navigation.url = url;
        // Sub-frames are kept out by the pages' "frame-src 'none'"; WebKitGTK names no target frame.
        navigation.targetIsMainFrame = true;
        // Without a `decideNavigation` handler the answer is no, so nothing loads until one is
        // set.
        const bool allow = self->handlers.decideNavigation && self->handlers.decideNavigation(navigation);
        if (allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // Returning null tells WebKit that no view is made for a page's request to open one.
    static GtkWidget* createWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->handlers.closeRequested) {
            self->handlers.closeRequested();
        }
        // TRUE also keeps GTK's default handler from destroying the window, which would leave
        // `window` and `webView` pointing at freed widgets. Only `closeWindow` destroys it, and
        // clears both.
        return TRUE; // the window lives for the whole process
    }

    // Keeps the two flags in step with what the window system reports, including changes the user
    // makes without this class. `toggleFullscreen`, `isFullscreen` and `isVisible` read them.
    // FALSE lets GTK go on handling the event.
    static gboolean windowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        self->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    static gboolean focusIn(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->handlers.becameActive) {
            self->handlers.becameActive();
        }
        return FALSE;
    }

    static void menuShow(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->itemHandlers.showWindow) {
            self->itemHandlers.showWindow();
        }
    }

    static void menuQuit(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->itemHandlers.quit) {
            self->itemHandlers.quit();
        }
    }

    // The pointer device of the default seat, or null without a display or seat. It works without
    // a window too, by falling back to the default display. The device belongs to GDK and must not
    // be released.
    GdkDevice* pointer() const {
        GdkDisplay* display = window != nullptr ? gtk_widget_get_display(window) : gdk_display_get_default();
        if (display == nullptr) {
            return nullptr;
        }
        GdkSeat* seat = gdk_display_get_default_seat(display);
        return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    }

    // The template icon as a file the indicator can show; none: use the theme icon.
    std::optional<std::string> templateIconFile() const {
        if (!options.iconSource) {
            return std::nullopt;
        }
        GError* error = nullptr;
        GdkPixbuf* loaded = gdk_pixbuf_new_from_file(options.iconSource->c_str(), &error);
        if (loaded == nullptr) {
            g_clear_error(&error);
            return std::nullopt;
        }
        // Adds an opaque alpha channel if the image has none, without turning a colour
        // transparent, so an RGB file and an RGBA file both reach the copy below with four
        // channels.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
        g_object_unref(loaded);
        // The copy below counts on 4 bytes a pixel; any other layout gives up and the theme icon
        // is used.
        if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
            if (rgba != nullptr) {
                g_object_unref(rgba);
            }
            return std::nullopt;
        }
        RGBAImage image;
        image.width = gdk_pixbuf_get_width(rgba);
        image.height = gdk_pixbuf_get_height(rgba);
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
        image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
        for (int y = 0; y < image.height; ++y) {
            // Rows in a pixbuf may end in padding, so the source advances by `stride` while only
            // width × 4 bytes are copied. At a width of 10, each row adds 40 bytes even if the
            // stride is larger, and `image.pixels` ends up without gaps.
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            image.pixels.insert(image.pixels.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
        }
        g_object_unref(rgba);
        // The pixbuf made next borrows these pixels instead of copying them, so the image lives on
        // the heap and is deleted by the pixbuf's destroy callback. Scaling yields a pixbuf with
        // its own pixels, so releasing `made` afterwards frees the image too.
        auto* templ = new RGBAImage(templateIcon(image));
        GdkPixbuf* made = gdk_pixbuf_new_from_data(
            templ->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, templ->width, templ->height, templ->width * 4,
            [](guchar*, gpointer data) { delete static_cast<RGBAImage*>(data); }, templ);
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(made, kStatusIconSize, kStatusIconSize, GDK_INTERP_BILINEAR);
        g_object_unref(made);
        if (scaled == nullptr) {
            return std::nullopt;
        }
        // A folder that could not be created is not reported here: the save below then fails, and
        // that leads to the theme icon.
        std::error_code ignored;
        std::filesystem::create_directories(options.iconFolder, ignored);
        const std::filesystem::path file = options.iconFolder / "quenlith-status.png";
        const gboolean saved = gdk_pixbuf_save(scaled, file.c_str(), "png", &error, nullptr);
        g_object_unref(scaled);
        if (saved == FALSE) {
            g_clear_error(&error);
            return std::nullopt;
        }
        return file.string();
    }
};

// Uses the checking form because plain `gtk_init` ends the process when no display can be opened.
bool GtkApplicationShell::initialize() { return gtk_init_check(nullptr, nullptr) != FALSE; }

GtkApplicationShell::GtkApplicationShell(GtkShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Without a sink in the options, the logger keeps the system sink it was created with.
    if (impl_->options.logSink) {
        impl_->logger = log::Logger("com.quenlith.app", "shell", impl_->options.logSink);
    }
}

GtkApplicationShell::~GtkApplicationShell() = default;

// Builds the web view first and the window around it, and starts loading last, when every handler
// is connected. The window is not shown here; `centerAndPresent` does that.
void GtkApplicationShell::buildWindow(const WebViewHandlers& handlers, const std::string& startURL) {
    Impl& s = *impl_;
    // Stored before anything is connected, since the callbacks look the handlers up in `s` each
    // time they run.
    s.handlers = handlers;
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, handlers.scheme.c_str(), &Impl::schemeRequest, &s, nullptr);
    // Secure, and CORS-enabled so the page's own fetches of "/api/" reach the handler (WebKitGTK routes
    // a scheme that is not CORS-enabled past its handler in places).
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, handlers.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, handlers.scheme.c_str());
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the name is registered, so that no message can arrive without a receiver.
    // The detail after "::" must match the registered name, or the signal does not reach
    // `scriptMessage`.
    g_signal_connect(content, "script-message-received::windowControl", G_CALLBACK(&Impl::scriptMessage), &s);
    webkit_user_content_manager_register_script_message_handler(content, "windowControl");
    s.webView = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The web view holds its own references to both objects now, so the local ones are dropped.
    g_object_unref(context);
    g_object_unref(content);
    // Three things together make the background see-through: this zero alpha in the web view, and
    // below it a visual with an alpha channel and a window marked as painted by the application.
    // The visual has to be set before the window is realized. On a screen without such a visual
    // the last two are skipped.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(s.webView, &clear);
    g_signal_connect(s.webView, "decide-policy", G_CALLBACK(&Impl::decidePolicy), &s);
    g_signal_connect(s.webView, "create", G_CALLBACK(&Impl::createWebView), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(s.window);
    gtk_window_set_title(window, "Quenlith");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kMinimumWidth;
    hints.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(s.window)); visual != nullptr) {
        gtk_widget_set_visual(s.window, visual);
        gtk_widget_set_app_paintable(s.window, TRUE);
    }
    // The container takes over the web view's floating reference, so `webView` is a borrowed
    // pointer that is good only as long as the window.
    gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.webView));
    g_signal_connect(s.window, "delete-event", G_CALLBACK(&Impl::deleteEvent), &s);
    g_signal_connect(s.window, "window-state-event", G_CALLBACK(&Impl::windowState), &s);
    g_signal_connect(s.window, "focus-in-event", G_CALLBACK(&Impl::focusIn), &s);
    webkit_web_view_load_uri(s.webView, startURL.c_str());
}

bool GtkApplicationShell::hasWebView() const { return impl_->webView != nullptr; }

// The first showing of the window. `gtk_widget_show_all` is needed here because the web view
// inside has not been shown yet; `showWindow` later shows just the window itself and relies on
// this.
void GtkApplicationShell::centerAndPresent() {
    if (impl_->window == nullptr) {
        return;
    }
    gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER);
    gtk_widget_show_all(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
}

// Creates the indicator and its menu. The time entry is filled and revealed later by
// `setTimeEntry`.
void GtkApplicationShell::buildStatusItem(const StatusItemHandlers& handlers) {
    Impl& s = *impl_;
    s.itemHandlers = handlers;
    const auto icon = s.templateIconFile();
    s.indicator = app_indicator_new("com.quenlith.app", icon ? icon->c_str() : kFallbackIcon,
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_title(s.indicator, "Quenlith");

    s.menu = gtk_menu_new();
    s.timeItem = gtk_menu_item_new_with_label("");
    // Insensitive, as the entry only displays text and cannot be chosen.
    gtk_widget_set_sensitive(s.timeItem, FALSE);
    s.timeSeparator = gtk_separator_menu_item_new();
    GtkWidget* show = gtk_menu_item_new_with_label("Show Quenlith");
    GtkWidget* separator = gtk_separator_menu_item_new();
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit Quenlith");
    g_signal_connect(show, "activate", G_CALLBACK(&Impl::menuShow), &s);
    g_signal_connect(quit, "activate", G_CALLBACK(&Impl::menuQuit), &s);
    for (GtkWidget* item : {s.timeItem, s.timeSeparator, show, separator, quit}) {
        gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), item);
    }
    // Items are shown one by one instead of with `gtk_widget_show_all`, which would reveal the
    // time entry while its label is still empty.
    gtk_widget_show(show);
    gtk_widget_show(separator);
    gtk_widget_show(quit);
    app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
}

// Shows `title` in the menu's time entry, or hides the entry when there is none. `tooltip` is set
// as the indicator's title, replacing the product name given at creation. Before `buildStatusItem`
// both parts are skipped.
void GtkApplicationShell::setTimeEntry(const std::optional<std::string>& title, const std::string& tooltip) {
    Impl& s = *impl_;
    if (s.timeItem != nullptr) {
        if (title) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(s.timeItem), title->c_str());
            gtk_widget_show(s.timeItem);
        } else {
            gtk_widget_hide(s.timeItem);
        }
    }
    if (s.indicator != nullptr) {
        app_indicator_set_title(s.indicator, tooltip.c_str());
    }
}

// Undoes whatever may have taken the window out of sight: the taskbar hint and hiding from
// `sendToBackground`, a lowered opacity from `setWindowOpacity`, and iconifying. Presenting comes
// last, so that it raises a window that is already shown.
void GtkApplicationShell::showWindow() {
    if (impl_->window == nullptr) {
        return;
    }
    GtkWindow* window = GTK_WINDOW(impl_->window);
    gtk_window_set_skip_taskbar_hint(window, FALSE);
    gtk_widget_set_opacity(impl_->window, 1.0);
    gtk_widget_show(impl_->window);
    gtk_window_deiconify(window);
    gtk_window_present(window);
}

void GtkApplicationShell::setWindowOpacity(double alpha) {
    if (impl_->window != nullptr) {
        gtk_widget_set_opacity(impl_->window, alpha);
    }
}

void GtkApplicationShell::iconify() {
    if (impl_->window != nullptr) {
        gtk_window_iconify(GTK_WINDOW(impl_->window));
    }
}

// Hides the window without destroying it, so the page stays loaded and `showWindow` can bring it
// back.
void GtkApplicationShell::sendToBackground() {
    if (impl_->window != nullptr) {
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(impl_->window), TRUE);
        gtk_widget_hide(impl_->window);
    }
}

void GtkApplicationShell::toggleFullscreen() {
    if (impl_->window == nullptr) {
        return;
    }
    // Chooses by the reported state, so a request the window manager did not carry out does not
    // turn the next toggle the wrong way round.
    if (impl_->fullscreen) {
        gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
    } else {
        gtk_window_fullscreen(GTK_WINDOW(impl_->window));
    }
}

bool GtkApplicationShell::isFullscreen() const { return impl_->fullscreen; }

bool GtkApplicationShell::isVisible() const {
    // An iconified window still counts as visible to GTK, so the flag has to be checked as well.
    return impl_->window != nullptr && gtk_widget_get_visible(impl_->window) != FALSE && !impl_->iconified;
}

bool GtkApplicationShell::primaryButtonPressed() const {
    GdkDevice* device = impl_->pointer();
    // The state is queried relative to a GdkWindow, which exists only once the widget has been
    // realized; until then the button counts as not pressed.
    if (device == nullptr || impl_->window == nullptr || gtk_widget_get_window(impl_->window) == nullptr) {
        return false;
    }
    GdkModifierType mask{};
    gdk_device_get_state(device, gtk_widget_get_window(impl_->window), nullptr, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

// Position in root-window coordinates, not relative to the window; a default Point if there is no
// pointer device.
Point GtkApplicationShell::pointerLocation() const {
    GdkDevice* device = impl_->pointer();
    if (device == nullptr) {
        return {};
    }
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(device, nullptr, &x, &y);
    return Point{static_cast<double>(x), static_cast<double>(y)};
}

Point GtkApplicationShell::windowOrigin() const {
    if (impl_->window == nullptr) {
        return {};
    }
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    return Point{static_cast<double>(x), static_cast<double>(y)};
}

void GtkApplicationShell::moveWindow(Point origin) {
    if (impl_->window != nullptr) {
        // GTK places windows on whole pixels, so the cast drops the fraction: 10.7 becomes 10.
        gtk_window_move(GTK_WINDOW(impl_->window), static_cast<gint>(origin.x), static_cast<gint>(origin.y));
    }
}

// Hands the move over to the window manager, which follows the pointer until the button is
// released. The 1 is the primary button. No event is at hand to take a time from, hence
// `GDK_CURRENT_TIME`.
void GtkApplicationShell::beginMoveDrag() {
    if (impl_->window == nullptr) {
        return;
    }
    const Point mouse = pointerLocation();
    gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, static_cast<gint>(mouse.x), static_cast<gint>(mouse.y),
                               GDK_CURRENT_TIME);
}

std::string GtkApplicationShell::currentURL() const {
    if (impl_->webView == nullptr) {
        return {};
    }
    const char* uri = webkit_web_view_get_uri(impl_->webView);
    // WebKit owns this string and gives null before anything was loaded, so it is copied out, with
    // null turned into an empty string.
    return uri != nullptr ? uri : "";
}

// Runs the page's `flushPreferences` and reports through `settled` whether it succeeded. Without a
// web view `settled(false)` is called before this returns; otherwise the answer comes later from
// the main loop. `settled` must hold a callable.
void GtkApplicationShell::callFlushPreferences(std::function<void(bool fulfilled)> settled) {
    if (impl_->webView == nullptr) {
        settled(false);
        return;
    }
    // The C callback can carry only a pointer, so the function moves to the heap; the callback
    // takes it back into a `unique_ptr`, which frees it after the call.
    auto* callback = new std::function<void(bool)>(std::move(settled));
    webkit_web_view_call_async_javascript_function(
        impl_->webView, "return await flushPreferences();", -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // The script awaits the promise, so a rejection or a missing function arrives here as
            // an error with no value. A promise fulfilled with undefined still gives a value
            // object and counts as success.
            const bool fulfilled = value != nullptr && error == nullptr;
            if (value != nullptr) {
                g_object_unref(value);
            }
            g_clear_error(&error);
            (*done)(fulfilled);
        },
        callback);
}

void GtkApplicationShell::closeWindow() {
    if (impl_->window != nullptr) {
        // Destroying directly does not emit "delete-event", so `closeRequested` is not called from
        // here. Clearing both pointers afterwards sends later calls down their null branches, and
        // a second `closeWindow` does nothing. The indicator and its menu stay.
        gtk_widget_destroy(impl_->window); // the web view goes with it
        impl_->window = nullptr;
        impl_->webView = nullptr;
    }
}

} // namespace quenlith::platform::shell
