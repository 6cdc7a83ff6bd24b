#pragma once

#include <cmath>

// Window positions and sizes are designed in twips: 15 twips per pixel at 96 dpi,
// scaled by the screen's logical dpi.
inline int twipsToPixels(double twips, double logicalDpi = 96.0) {
    return int(std::lround(twips * logicalDpi / 1440.0));
}

inline double pixelsToTwips(int pixels, double logicalDpi = 96.0) {
    return pixels * 1440.0 / logicalDpi;
}
