/* Compiles the public headers as C11; run, it only reports success. */
#include "platform/os2.h"
#include "platform/platform.h"
#include "qelddm.h"

int main(void) {
  EAOP2 op = {0, 0, 0};
  (void)op;
  return 0;
}
