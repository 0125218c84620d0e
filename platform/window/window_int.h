// Shared by the files of the window stand-in: the two backends' makers and
// the PNG writer of the headless code image.
#pragma once

#include <memory>
#include <string>

#include "window.h"

// Null when GTK cannot open a display.
std::unique_ptr<PlatformWindow> WindowGtk_Create(const WindowLayout &layout);
std::unique_ptr<PlatformWindow> WindowHeadless_Create(const WindowLayout &layout);
// The image as an RGB PNG in memory; empty on failure.
std::string Window_EncodePng(const WindowImage &image);
