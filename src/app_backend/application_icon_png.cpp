/*
 * Finds an installed application's icon file and turns it into a square PNG held in memory. The
 * application's kind decides whether its bundle or its desktop entry names the file; the rendering
 * step then checks, scales, adds alpha and encodes. Every failure on the way gives no value, and
 * no error text is passed on.
 */
#include "app_backend/application_icon_png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <array>
#include <memory>

#include "platform/bundle/running_bundle.hpp"
#include "platform/workspace/application_icon.hpp"
#include "policy_clients/installed_applications.hpp"

namespace quenlith::app {

namespace {

// An icon is a small picture; a larger file is not read.
constexpr off_t kMaximumIconBytes = 16 * 1024 * 1024;
// Bounds the memory of one drawing: 1024 by 1024 pixels at four bytes each is 4 MiB.
constexpr int kMaximumEdge = 1024;

// Pixbufs are reference counted by GObject, so the owner gives back its reference instead of
// deleting the object.
struct PixbufRelease {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufRelease>;

bool isIconFile(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes, while a folder or a device
    // does not. A file of exactly 16 MiB is still accepted.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaximumIconBytes;
}

// A bundle's icon: "CFBundleIconFile" in its resources, as named or with a picture extension added.
std::optional<std::filesystem::path> bundleIcon(const std::filesystem::path& bundle) {
    const auto info = platform::bundle::readInfoPlist(bundle);
    if (!info || !info->is_object()) {
        return std::nullopt;
    }
    const auto it = info->find("CFBundleIconFile");
    if (it == info->end() || !it->is_string()) {
        return std::nullopt;
    }
    const auto name = it->get<std::string>();
    // The name comes from the bundle's own file, so it must be a plain file name: a slash or a
    // leading dot, as in "../x", would lead out of the resources folder or to a hidden file.
    if (name.empty() || name.starts_with('.') || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    const auto resources = platform::bundle::resourcesFolder(bundle);
    // The bare name goes first, so "App.icns" is found as written, while "App" goes on to App.png,
    // App.svg and App.icns in that order.
    for (const char* extension : {"", ".png", ".svg", ".icns"}) {
        const auto candidate = resources / (name + extension);
        if (isIconFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> renderIconPNG(const std::filesystem::path& path, int px) {
    if (px <= 0 || px > kMaximumEdge || !isIconFile(path)) {
        return std::nullopt;
    }
    GError* error = nullptr;
    Pixbuf loaded(gdk_pixbuf_new_from_file_at_scale(path.c_str(), px, px, FALSE, &error));
    if (error != nullptr) {
        g_error_free(error);
        error = nullptr;
    }
    if (!loaded) {
        return std::nullopt;
    }
    if (gdk_pixbuf_get_width(loaded.get()) != px || gdk_pixbuf_get_height(loaded.get()) != px) {
        // The scaled copy is made before reset releases the old picture, so the source is still
        // alive while it is read.
        loaded.reset(gdk_pixbuf_scale_simple(loaded.get(), px, px, GDK_INTERP_BILINEAR));
        if (!loaded) {
            return std::nullopt;
        }
    }
    if (!gdk_pixbuf_get_has_alpha(loaded.get())) {
        // FALSE means no colour is turned transparent, so the three zeros have no effect and the
        // picture stays opaque.
        loaded.reset(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
        if (!loaded) {
            return std::nullopt;
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(loaded.get(), &buffer, &size, "png", &error, nullptr)) {
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::nullopt;
    }
    // The buffer belongs to GLib and is not a terminated string, so it is copied by its length and
    // then released with g_free.
    std::string png(buffer, size);
    g_free(buffer);
    return png;
}

std::optional<std::string> appIconPNG(const platform::layout::Layout& layout, uid_t uid, std::string_view name, int px) {
    if (name.empty()) {
        return std::nullopt;
    }
    const auto application = clients::findAppBundle(layout, uid, name);
    if (!application) {
        return std::nullopt;
    }
    // Only a desktop entry's lookup is told the wanted size; a bundle names a single icon file
    // whatever the size.
    const auto icon = application->kind == clients::InstalledApplication::Kind::bundle
                          ? bundleIcon(application->path)
                          : platform::workspace::desktopEntryIcon(layout, uid, application->path, px);
    if (!icon) {
        return std::nullopt;
    }
    return renderIconPNG(*icon, px);
}

} // namespace quenlith::app
