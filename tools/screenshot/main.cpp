// SPDX-License-Identifier: Apache-2.0
// morvik-screenshot FILE.png: saves the whole screen of the X display named by DISPLAY as PNG.
// The demo uses it to keep a picture of each screen it walks through.

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
        return 2;
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        std::fprintf(stderr, "morvik-screenshot: cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = nullptr;
    const bool saved = shot != nullptr && gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr) != FALSE;
    if (shot != nullptr) g_object_unref(shot);
    if (!saved) {
        std::fprintf(stderr, "morvik-screenshot: cannot save %s: %s\n", argv[1], error != nullptr ? error->message : "no picture");
        if (error != nullptr) g_error_free(error);
        return 1;
    }
    return 0;
}
