/* The cold-start anchor: a bare GTK 4 window with one WebKitGTK 6 view that
 * loads an inline page. Its script reports the first contentful paint (how
 * many milliseconds ago it was) to the address given as the only argument
 * (same origin as the page), as the shell's test script does.
 *
 *   bare_webkit http://127.0.0.1:PORT/
 */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char *page =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title></head>"
    "<body><p>Hello from a bare window</p><script>"
    "const seen = performance.now();"
    "(function frame(now) {"
    " const paint = performance.getEntriesByName('first-contentful-paint')[0];"
    " if (!paint && now - seen < 100) return requestAnimationFrame(frame);"
    " fetch(location.origin + '/painted?kind=first&ago=' +"
    " (performance.now() - (paint ? paint.startTime : seen)), {method: 'POST'});"
    "})(seen);"
    "</script></body></html>";

static void activate(GtkApplication *app, gpointer base_uri) {
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, (const char *)base_uri);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: %s BASE_URI\n", argv[0]);
    return 2;
  }
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), argv[1]);
  char *args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
