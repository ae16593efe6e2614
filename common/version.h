// The version of the sources this program was built from, as its packages carry it: 0.2.0 for a
// tagged release, 0.1.0+git20261213.234.g2f72bb1 for any other commit.
#pragma once

namespace common {
const char* version();
}  // namespace common
