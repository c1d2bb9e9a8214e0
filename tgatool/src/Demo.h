// Demo.h - the built-in picture saved, loaded and checked in every form the filter writes.
#pragma once

#include <string>

#include "FilterLibrary.h"
#include "Image.h"

namespace tgatool {

// The demo picture: gradients, flat areas and fine detail, with an alpha ramp in one corner.
Image DrawDemoPicture(int32_t width, int32_t height);

// The same picture reduced to a 6 x 6 x 6 colour cube, for the 8-bit forms.
Image ReduceToColourCube(const Image& picture);

// Runs the demo into `folder`; prints the table; 0 when every form loaded back as expected.
int RunDemo(const FilterLibrary& filter, const std::string& folder);

} // namespace tgatool
