/*
 * Streams the name from toString, so a value outside the table prints as "unknown".
 */
#include "platform/Errc.h"

#include <ostream>

namespace zel {

void PrintTo(Errc code, std::ostream* out) {
    *out << toString(code);
}

}  // namespace zel
