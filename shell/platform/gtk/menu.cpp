// Application menu: the slot exists from the start; its items arrive with the
// menu work.
#include "gtk_shell.h"

namespace lumenary::gtk {

void install_app_menu(GtkApplication* application) { (void)application; }

}  // namespace lumenary::gtk
