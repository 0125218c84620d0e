// The headless window: the state of a real one and every text it would
// show written to the system log once per change (secret fields as "***");
// its code image is the file the base class writes. Dialogs stay "on
// screen" until a button is pressed through the interface; nobody else can.
#include <map>

#include "sys_log.h"
#include "window_int.h"

namespace {

class HeadlessWindow final : public PlatformWindow {
public:
    explicit HeadlessWindow(const WindowLayout &layout) : layout_(layout), title_(layout.title) {
        for (const auto &f : layout_.fields) texts_[f.key];
    }

    bool headless() const override { return true; }
    void show() override {
        if (shown_) return;
        shown_ = true;
        SysLog_Write("window: no display, running headless; title [%s]", title_.c_str());
    }
    void setTitle(const std::string &title) override {
        if (title == title_) return;
        title_ = title;
        SysLog_Write("window: title [%s]", title_.c_str());
    }
    std::string title() const override { return title_; }
    void setText(const std::string &field, const std::string &text) override {
        auto it = texts_.find(field);
        if (it == texts_.end() || it->second == text) return;
        it->second = text;
        const WindowField *f = Field(field);
        SysLog_Write("window: %s [%s]", f->caption.empty() ? f->key.c_str() : f->caption.c_str(),
                     f->secret ? SYSLOG_SECRET : text.c_str());
    }
    std::string text(const std::string &field) const override {
        auto it = texts_.find(field);
        return it == texts_.end() ? std::string() : it->second;
    }
    void drawImage() override {}  // the file is what a reader sees
    void addPreview(WindowPreviewSource source) override {
        // Nobody sees it: kept, never polled, so capture pays nothing.
        previews_.push_back(std::move(source));
        SysLog_Write("window: preview attached (%zu)", previews_.size());
    }
    void showAlert(const WindowAlert &alert, std::function<void(int32_t)> done) override {
        alert_ = alert;
        alertDone_ = std::move(done);
        std::string buttons;
        for (const auto &b : alert.buttons) buttons += (buttons.empty() ? "" : "|") + b;
        SysLog_Write("window: dialog [%s] %s [%s]", alert.title.c_str(), alert.message.c_str(), buttons.c_str());
    }
    void pressAlertButton(int32_t button) override {
        if (!alert_) return;
        auto done = std::move(alertDone_);
        alert_.reset();
        alertDone_ = nullptr;
        if (done) done(button);
    }
    bool openUri(const std::string &uri) override {
        SysLog_Write("window: no display to open [%s] in", uri.c_str());
        return false;
    }
    bool revealFile(const std::string &path) override { return Window_RevealFile(path); }

private:
    const WindowField *Field(const std::string &key) const {
        for (const auto &f : layout_.fields)
            if (f.key == key) return &f;
        return nullptr;
    }

    WindowLayout layout_;
    std::string title_;
    std::map<std::string, std::string> texts_;
    std::vector<WindowPreviewSource> previews_;
    bool shown_ = false;
};

}  // namespace

std::unique_ptr<PlatformWindow> WindowHeadless_Create(const WindowLayout &layout) {
    return std::make_unique<HeadlessWindow>(layout);
}
