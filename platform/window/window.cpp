// See window.h: the backend choice, the button table and the PNG encoder.
#include <png.h>

#include "app_paths.h"
#include "cos_file.h"
#include "sys_log.h"
#include "window_int.h"

namespace {
// Both setImage branches use this one file name in imageDir_. A new image overwrites the file, and
// clearing the image deletes it.
constexpr const char *kCodeImageName = "pairing.png";
}  // namespace

// WindowGtk_Create returns null when no display opens, so the headless window is the fallback.
// imageDir_ is set only after a backend exists, and an empty option falls back to the
// configuration folder.
std::unique_ptr<PlatformWindow> PlatformWindow::create(const WindowLayout &layout, const WindowOptions &options) {
    std::unique_ptr<PlatformWindow> w;
    if (!options.forceHeadless) w = WindowGtk_Create(layout);
    if (!w) w = WindowHeadless_Create(layout);
    w->imageDir_ = options.imageDir.empty() ? AppPaths::configDir() : options.imageDir;
    return w;
}

void PlatformWindow::setImage(const WindowImage *image) {
    const std::string path = imageDir_ + "/" + kCodeImageName;
    if (image == nullptr) {
        image_.reset();
        Cos_FileRmv(path.c_str());
    } else {
        // image_ is set before the PNG is written. If the write fails, the window still holds and
        // draws the new image, and the failure only goes to the log.
        image_ = *image;
        const std::string png = Window_EncodePng(*image);
        // An empty PNG means the image was invalid. The short-circuit then skips creating folders
        // and saving.
        if (png.empty() || !AppPaths::makeDirs(imageDir_) ||
            Cos_FileSave(path.c_str(), png.data(), static_cast<uint32_t>(png.size())) != 0)
            SysLog_Write("window: cannot write the code image [%s]", path.c_str());
        else
            SysLog_Write("window: code image written [%s]", path.c_str());
    }
    // This runs in both branches after image_ changes, because backends draw from image_ itself.
    drawImage();
}

// An existing key gets its handler replaced, so each key has at most one entry.
void PlatformWindow::onButton(const std::string &button, std::function<void()> handler) {
    for (auto &b : buttons_)
        if (b.first == button) {
            b.second = std::move(handler);
            return;
        }
    buttons_.emplace_back(button, std::move(handler));
}

void PlatformWindow::press(const std::string &button) {
    for (auto &b : buttons_)
        if (b.first == button && b.second) {
            // Calling a copy keeps the callable alive even if onButton replaces b.second while it
            // runs. Unknown keys and empty handlers do nothing.
            auto handler = b.second;  // the handler may replace itself
            handler();
            return;
        }
}

namespace {
// This is the libpng write callback. Its I/O pointer is the string given to png_set_write_fn, so
// the encoded bytes collect in out.
void AppendBytes(png_structp png, png_bytep data, png_size_t len) {
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), len);
}
void NoFlush(png_structp) {}
}  // namespace

std::string Window_EncodePng(const WindowImage &image) {
    // The buffer must be exactly width*height*3 bytes; for example, a 2x3 image needs 18. Any
    // other size returns an empty string.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3)
        return {};
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // ok is volatile because it changes after setjmp and is read after a longjmp.
    volatile bool ok = png != nullptr && info != nullptr;
    // A libpng error longjmps back here with a nonzero value. The else branch then clears ok, and
    // the partial output is thrown away.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, AppendBytes, NoFlush);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int32_t y = 0; y < image.height; ++y)
            png_write_row(png, const_cast<png_bytep>(image.rgb.data() + static_cast<size_t>(y) * image.width * 3));
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
    return ok ? out : std::string();
}
