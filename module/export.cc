// The module's one exported symbol.
#include "module/module.h"

extern "C" __attribute__((visibility("default"))) void _INIT__VACAT() {
  vacat::vacation_init();
}
