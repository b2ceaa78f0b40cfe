// Reads the X screen through GDK: prints the colour at the screen's centre as "R G B" and, given a
// file name, keeps the whole screen there as PNG. Exit 1 without a display.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fputs("screen_probe: no display\n", stderr);
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root);
    const int height = gdk_window_get_height(root);
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
    if (screen == nullptr) {
        std::fputs("screen_probe: cannot read the screen\n", stderr);
        return 1;
    }
    if (argc > 1) {
        gdk_pixbuf_save(screen, argv[1], "png", nullptr, nullptr);
    }
    const int channels = gdk_pixbuf_get_n_channels(screen);
    const guchar* pixel = gdk_pixbuf_read_pixels(screen) + (height / 2) * gdk_pixbuf_get_rowstride(screen) +
                          (width / 2) * channels;
    std::printf("%d %d %d\n", pixel[0], pixel[1], pixel[2]);
    g_object_unref(screen);
    return 0;
}
