/*
 * Makes the shared exhausted error on first use and returns it.
 */
#include "morva/internal/autoretry/list.h"

namespace morva::autoretry {

const vt::core::Error& ErrExhausted() {
  static const vt::core::Error e("retry list is exhausted");
  return e;
}

}  // namespace morva::autoretry
