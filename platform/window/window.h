// The application's window stand-in: a titled window of labelled text
// fields, buttons, a camera preview area and an image holder (the pairing
// code), with message dialogs and the desktop hand-offs (open an address in
// the browser, reveal a file in the file manager).
//
// Backends. PlatformWindow::create opens a GTK 3 window when a display
// opens (gtk_init_check); otherwise, or when asked, a headless window keeps
// the same state and writes every text it shows to the system log (secret
// fields as "***"). Both write the code image they show as "pairing.png"
// (mode 0600, replaced whole) in their image folder, so that a reader can
// scan what the screen shows, and remove it when the image is cleared.
// Both keep the state that tests read back: texts, title, the image, the
// dialog on screen.
//
// Threads. Everything runs on the main queue's thread (the default GLib
// context, which GTK also runs). The preview source is polled there at most
// 15 times a second; it must only copy the newest frame (never wait on the
// capture), so a redraw never slows capture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct WindowField {
    std::string key;      // how the code names it
    std::string caption;  // shown beside it; empty: none
    bool editable = false;
    bool secret = false;  // logged as "***" (shown in clear, as the pairing code shows it)
};

struct WindowButton {
    std::string key;
    std::string label;
};

struct WindowLayout {
    std::string title;
    std::vector<WindowField> fields;
    std::vector<WindowButton> buttons;
    int32_t previewWidth = 640;
    int32_t previewHeight = 360;
    int32_t imageSide = 214;  // the code holder, square
};

// 8-bit RGB, rows of width * 3 bytes.
struct WindowImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};

struct WindowAlert {
    std::string title;
    std::string message;
    std::string info;
    std::vector<std::string> buttons;  // index 0 is the default button
};

// Newest packed 4:2:2 (Y0 Cb Y1 Cr) frame: false when none came since the
// last call. Must not block.
using WindowPreviewSource = std::function<bool(std::vector<uint8_t> *yuyv, int32_t *width, int32_t *height)>;

struct WindowOptions {
    bool forceHeadless = false;
    std::string imageDir;  // folder of the code image file; empty: the configuration folder
};

class PlatformWindow {
public:
    // GTK when a display opens and not forced headless, else headless.
    static std::unique_ptr<PlatformWindow> create(const WindowLayout &layout, const WindowOptions &options = {});
    virtual ~PlatformWindow() = default;

    virtual bool headless() const = 0;
    // Shows the window centred on the screen (headless: logs it once).
    virtual void show() = 0;
    virtual void setTitle(const std::string &title) = 0;
    virtual std::string title() const = 0;
    // Unknown keys are ignored (texts) or give the empty text.
    virtual void setText(const std::string &field, const std::string &text) = 0;
    virtual std::string text(const std::string &field) const = 0;
    // The handler runs on the main queue when the button is clicked.
    void onButton(const std::string &button, std::function<void()> handler);
    // Clicks a button as the user would (tests, headless drivers).
    void press(const std::string &button);
    // Replaces the code image, on screen and in the image folder; null
    // clears both.
    void setImage(const WindowImage *image);
    std::optional<WindowImage> image() const { return image_; }
    // Adds a preview drawn from the source over the preview area; earlier
    // ones stay in place underneath (the newest one is drawn on top).
    virtual void addPreview(WindowPreviewSource source) = 0;
    // Frames drawn so far (all previews).
    uint64_t previewFrames() const { return previewFrames_; }
    // Shows a dialog over the window; done gets the index of the button
    // that closed it. One dialog at a time: a second replaces the first
    // (whose handler is not called).
    virtual void showAlert(const WindowAlert &alert, std::function<void(int32_t button)> done) = 0;
    std::optional<WindowAlert> alertShown() const { return alert_; }
    // Closes the dialog with a button, as the user would.
    virtual void pressAlertButton(int32_t button) = 0;
    // The browser opens the address (headless: logged only).
    virtual bool openUri(const std::string &uri) = 0;
    // The desktop's file manager shows the file selected; without one the
    // reason is logged and false comes back.
    virtual bool revealFile(const std::string &path) = 0;
    // The handler runs when the user closes the window; the window is then
    // hidden, not destroyed (its owner decides what closing means).
    void onClose(std::function<void()> handler) { closeHandler_ = std::move(handler); }
    // Where a field, a button, "preview" or "image" is on the screen (x, y,
    // width, height), for tests that click and type; false headless.
    virtual bool screenRect(const std::string & /*key*/, int32_t /*rect*/[4]) const { return false; }

protected:
    // Shows image_ (or nothing when it is empty).
    virtual void drawImage() = 0;

    std::vector<std::pair<std::string, std::function<void()>>> buttons_;
    std::optional<WindowImage> image_;
    std::optional<WindowAlert> alert_;
    std::function<void(int32_t)> alertDone_;
    uint64_t previewFrames_ = 0;
    std::function<void()> closeHandler_;

private:
    std::string imageDir_;
};

// Starts GTK once for the process (the C locale kept) and answers whether a
// display opened; the window and the application's run loop ask the same.
bool Window_DisplayOpens();

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the
// session bus) to show the file selected. False, with one log line, when
// there is no session bus or no file manager on it.
bool Window_RevealFile(const std::string &path);
