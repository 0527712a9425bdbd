// main_menu.cc: entry into the module, the main menu and its commands.
#include "dialogue/dialogue.h"
#include "host/bbshost.h"

namespace vacat {

void show_intro() {}
void show_main_menu() {}
void join_words(char* dst, int, int) { dst[0] = '\0'; }

}  // namespace vacat
