/* Baseline: a bare WebKitGTK window that loads the same splash page, nothing else. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* The page is given as a URI in argv[1]; with no argument the program ends with code 2 before any
   window is created. */
int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 250);
    /* A window with no title bar, sized 460 by 250. */
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    /* Closing the window ends gtk_main, so main then returns 0. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
