// The GTK 3 window. Widgets are made once from the layout: the preview
// area on the left, the captioned fields, the code holder and the buttons
// on the right. GTK runs on the default GLib context, the main queue's, so
// every call here is on the main queue's thread.
//
// The preview is polled by a GLib timer at most 15 times a second: a source
// only copies its newest frame, the conversion runs here, and a frame that
// came while a redraw was pending is simply the next one taken, so capture
// never waits for the screen.
#include <gtk/gtk.h>

#include <map>

#include "preview_convert.h"
#include "sys_log.h"
#include "window_int.h"

namespace {

// A 67 ms period gives about 1000/67 ≈ 14.9 ticks a second.
constexpr guint kPreviewPeriodMs = 67;  // at most 15 redraws a second
// OnDrawImage paints the image at (2,2) inside the white holder.
constexpr int32_t kImageOffset = 2;     // the code sits 2 px into its holder

bool GtkUsable() {
    // The static initialiser runs once per process, and every later call gets the cached result.
    // gtk_disable_setlocale must run before gtk_init_check to take effect.
    static const bool ok = [] {
        // The process keeps the C locale: the SDK prints and reads numbers
        // (JSON, logs) that a decimal comma would break.
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ok;
}

}  // namespace

bool Window_DisplayOpens() { return GtkUsable(); }

namespace {

class GtkWindow_ final : public PlatformWindow {
public:
    explicit GtkWindow_(const WindowLayout &layout) : layout_(layout) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // This sinks the floating reference so the window belongs to this object. The destructor
        // destroys the widget and then drops this reference.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), layout.title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        // OnDelete returns TRUE, so closing the window hides it instead of destroying it.
        g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

        GtkWidget *outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(outer), 12);
        gtk_container_add(GTK_CONTAINER(window_), outer);

        preview_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(preview_, layout.previewWidth, layout.previewHeight);
        gtk_widget_set_valign(preview_, GTK_ALIGN_START);
        g_signal_connect(preview_, "draw", G_CALLBACK(OnDrawPreview), this);
        gtk_box_pack_start(GTK_BOX(outer), preview_, FALSE, FALSE, 0);

        GtkWidget *side = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_pack_start(GTK_BOX(outer), side, FALSE, FALSE, 0);
        GtkWidget *grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
        gtk_box_pack_start(GTK_BOX(side), grid, FALSE, FALSE, 0);
        // Each field takes one grid row: the caption goes in column 0 and the value in column 1.
        int row = 0;
        for (const auto &f : layout.fields) {
            GtkWidget *caption = gtk_label_new(f.caption.c_str());
            gtk_widget_set_halign(caption, GTK_ALIGN_END);
            gtk_grid_attach(GTK_GRID(grid), caption, 0, row, 1, 1);
            GtkWidget *value;
            // Editable fields become entries. All other fields become selectable labels, which
            // setText and text both handle.
            if (f.editable) {
                value = gtk_entry_new();
                gtk_entry_set_width_chars(GTK_ENTRY(value), 24);
            } else {
                value = gtk_label_new("");
                gtk_label_set_selectable(GTK_LABEL(value), TRUE);
                gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_MIDDLE);  // long folders
                gtk_label_set_max_width_chars(GTK_LABEL(value), 40);
                gtk_widget_set_halign(value, GTK_ALIGN_START);
            }
            gtk_grid_attach(GTK_GRID(grid), value, 1, row++, 1, 1);
            // widgets_ maps every key to its widget. If a key repeats across fields and buttons,
            // the later widget replaces the earlier one in the map.
            widgets_[f.key] = value;
        }

        image_area_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(image_area_, layout.imageSide, layout.imageSide);
        gtk_widget_set_halign(image_area_, GTK_ALIGN_CENTER);
        g_signal_connect(image_area_, "draw", G_CALLBACK(OnDrawImage), this);
        gtk_box_pack_start(GTK_BOX(side), image_area_, FALSE, FALSE, 0);

        GtkWidget *bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(side), bar, FALSE, FALSE, 0);
        for (const auto &b : layout.buttons) {
            GtkWidget *button = gtk_button_new_with_label(b.label.c_str());
            // The button keeps its key as object data, which is freed with the button. OnClicked
            // reads it back to know which key to press.
            g_object_set_data_full(G_OBJECT(button), "key", g_strdup(b.key.c_str()), g_free);
            g_signal_connect(button, "clicked", G_CALLBACK(OnClicked), this);
            gtk_box_pack_start(GTK_BOX(bar), button, FALSE, FALSE, 0);
            widgets_[b.key] = button;
        }
        // The names "preview" and "image" are registered last, so they win over any field or
        // button with the same key.
        widgets_["preview"] = preview_;
        widgets_["image"] = image_area_;
        // Only the contents are shown here. The toplevel stays hidden until show().
        gtk_widget_show_all(outer);
    }

    ~GtkWindow_() override {
        // The timer holds a raw this pointer, so it must be removed before the object goes away.
        if (timer_ != 0) g_source_remove(timer_);
        // CloseDialog disconnects this object's handlers before destroying the dialog. OnResponse
        // therefore does not fire, and the pending done is dropped without being called.
        CloseDialog();
        if (surface_ != nullptr) cairo_surface_destroy(surface_);
        if (imageSurface_ != nullptr) cairo_surface_destroy(imageSurface_);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    bool headless() const override { return false; }
    void show() override {
        // The window is re-centred on every show, before it is mapped and raised.
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void setTitle(const std::string &title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
    std::string title() const override {
        const char *t = gtk_window_get_title(GTK_WINDOW(window_));
        return t != nullptr ? t : "";
    }
    void setText(const std::string &field, const std::string &text) override {
        GtkWidget *w = Widget(field);
        if (w == nullptr) return;
        // Widgets that are neither entries nor labels, such as buttons and drawing areas, ignore
        // setText.
        if (GTK_IS_ENTRY(w))
            gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
        else if (GTK_IS_LABEL(w))
            gtk_label_set_text(GTK_LABEL(w), text.c_str());
    }
    std::string text(const std::string &field) const override {
        GtkWidget *w = Widget(field);
        const char *t = nullptr;
        if (w != nullptr && GTK_IS_ENTRY(w)) t = gtk_entry_get_text(GTK_ENTRY(w));
        else if (w != nullptr && GTK_IS_LABEL(w)) t = gtk_label_get_text(GTK_LABEL(w));
        // The text GTK returns belongs to the widget, so it is copied into the returned string.
        // Unknown keys and non-text widgets give "".
        return t != nullptr ? t : "";
    }
    void drawImage() override {
        // The cairo surface is rebuilt from image_ before the redraw is queued, so OnDrawImage
        // paints the current image.
        MakeImageSurface();
        gtk_widget_queue_draw(image_area_);
    }
    void addPreview(WindowPreviewSource source) override {
        sources_.push_back(std::move(source));
        // All sources share one timer, which starts with the first addPreview.
        if (timer_ == 0) timer_ = g_timeout_add(kPreviewPeriodMs, OnPreviewTick, this);
    }
    void showAlert(const WindowAlert &alert, std::function<void(int32_t)> done) override {
        // Any earlier dialog is destroyed first, without calling its done. This keeps one dialog
        // at a time.
        CloseDialog();
        dialog_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                         GTK_BUTTONS_NONE, "%s", alert.message.c_str());
        if (!alert.info.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_), "%s", alert.info.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog_), alert.title.c_str());
        // Each button's response id is its index in alert.buttons, so done receives that index
        // directly.
        for (size_t i = 0; i < alert.buttons.size(); ++i)
            gtk_dialog_add_button(GTK_DIALOG(dialog_), alert.buttons[i].c_str(), static_cast<gint>(i));
        gtk_dialog_set_default_response(GTK_DIALOG(dialog_), 0);
        g_signal_connect(dialog_, "response", G_CALLBACK(OnResponse), this);
        alert_ = alert;
        alertDone_ = std::move(done);
        gtk_widget_show(dialog_);
    }
    void pressAlertButton(int32_t button) override {
        // gtk_dialog_response emits "response", which runs OnResponse as a real click would.
        // Without a dialog this does nothing.
        if (dialog_ != nullptr) gtk_dialog_response(GTK_DIALOG(dialog_), button);
    }
    bool openUri(const std::string &uri) override {
        GError *err = nullptr;
        if (gtk_show_uri_on_window(GTK_WINDOW(window_), uri.c_str(), GDK_CURRENT_TIME, &err)) return true;
        SysLog_Write("window: cannot open [%s]: %s", uri.c_str(), err != nullptr ? err->message : "?");
        if (err != nullptr) g_error_free(err);
        return false;
    }
    bool revealFile(const std::string &path) override { return Window_RevealFile(path); }
    // The widget's offset inside the toplevel is added to the toplevel's screen origin. For
    // example, a widget at (20,30) in a window at (100,200) gives x=120, y=230.
    bool screenRect(const std::string &key, int32_t rect[4]) const override {
        GtkWidget *w = Widget(key);
        GdkWindow *gw = gtk_widget_get_window(window_);
        // An unrealized widget or window has no place on screen yet, so the answer is false.
        if (w == nullptr || gw == nullptr || !gtk_widget_get_realized(w)) return false;
        int x = 0, y = 0, ox = 0, oy = 0;
        if (!gtk_widget_translate_coordinates(w, window_, 0, 0, &x, &y)) return false;
        gdk_window_get_origin(gw, &ox, &oy);
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        rect[0] = ox + x;
        rect[1] = oy + y;
        rect[2] = a.width;
        rect[3] = a.height;
        return true;
    }

private:
    GtkWidget *Widget(const std::string &key) const {
        auto it = widgets_.find(key);
        return it == widgets_.end() ? nullptr : it->second;
    }

    void CloseDialog() {
        if (dialog_ == nullptr) return;
        GtkWidget *d = dialog_;
        // dialog_ is cleared before anything is destroyed, so no code path can see a dialog that
        // is half torn down.
        dialog_ = nullptr;
        g_signal_handlers_disconnect_by_data(d, this);
        gtk_widget_destroy(d);
        alert_.reset();
        alertDone_ = nullptr;
    }

    static gboolean OnDelete(GtkWidget *, GdkEvent *, gpointer self) {
        auto *w = static_cast<GtkWindow_ *>(self);
        // The window is hidden first, then the owner's handler runs. Returning TRUE stops GTK's
        // default destroy.
        gtk_widget_hide(w->window_);
        if (w->closeHandler_) w->closeHandler_();
        return TRUE;
    }
    static void OnClicked(GtkButton *button, gpointer self) {
        const char *key = static_cast<const char *>(g_object_get_data(G_OBJECT(button), "key"));
        // Real clicks go through press, just like test presses, so both follow one path.
        if (key != nullptr) static_cast<GtkWindow_ *>(self)->press(key);
    }
    static void OnResponse(GtkDialog *dialog, gint response, gpointer self) {
        auto *w = static_cast<GtkWindow_ *>(self);
        // All dialog state is cleared before done runs. That way done may open a new alert without
        // this code wiping it afterwards.
        auto done = std::move(w->alertDone_);
        w->alertDone_ = nullptr;
        w->alert_.reset();
        w->dialog_ = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        // Closed without a button (Escape, the title bar): the default one.
        if (done) done(response >= 0 ? response : 0);
    }
    // Sources are asked newest first, and the first one that reports a frame ends the search. If
    // that frame is malformed, nothing is drawn on this tick and older sources are not asked.
    static gboolean OnPreviewTick(gpointer self) {
        auto *w = static_cast<GtkWindow_ *>(self);
        // The newest source that has a frame is the one on top.
        for (auto it = w->sources_.rbegin(); it != w->sources_.rend(); ++it) {
            int32_t fw = 0, fh = 0;
            if (!(*it)(&w->frame_, &fw, &fh)) continue;
            // Packed 4:2:2 uses 2 bytes per pixel, with pixels in pairs. A 640x360 frame therefore
            // needs at least 460800 bytes.
            if (fw < 2 || fh < 1 || w->frame_.size() < static_cast<size_t>(fw) * fh * 2) break;
            w->DrawFrame(fw, fh);
            break;
        }
        // The timer keeps running until the destructor removes it.
        return G_SOURCE_CONTINUE;
    }
    void DrawFrame(int32_t fw, int32_t fh) {
        const int32_t dw = layout_.previewWidth, dh = layout_.previewHeight;
        // The surface is created once, at the preview area's size. Frames of any size are
        // converted into it.
        if (surface_ == nullptr) surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, dw, dh);
        // The flush has to happen before writing pixels straight into cairo's memory; mark_dirty
        // afterwards tells cairo they changed.
        cairo_surface_flush(surface_);
        auto *data = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(surface_));
        // Cairo's stride is in bytes. Dividing by 4 gives 32-bit pixels per row, which may be more
        // than dw.
        const int32_t stride = cairo_image_surface_get_stride(surface_) / 4;
        if (data == nullptr || !Window_YuyvToXrgbFill(frame_.data(), fw, fh, data, dw, dh, stride)) return;
        cairo_surface_mark_dirty(surface_);
        // Only frames that converted successfully are counted.
        ++previewFrames_;
        gtk_widget_queue_draw(preview_);
    }
    static gboolean OnDrawPreview(GtkWidget *, cairo_t *cr, gpointer self) {
        auto *w = static_cast<GtkWindow_ *>(self);
        // Black is painted first, so the area is black until the first frame arrives.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        if (w->surface_ != nullptr) {
            cairo_set_source_surface(cr, w->surface_, 0, 0);
            cairo_paint(cr);
        }
        return TRUE;
    }
    static gboolean OnDrawImage(GtkWidget *, cairo_t *cr, gpointer self) {
        auto *w = static_cast<GtkWindow_ *>(self);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        if (w->imageSurface_ != nullptr) {
            cairo_set_source_surface(cr, w->imageSurface_, kImageOffset, kImageOffset);
            cairo_paint(cr);
        }
        return TRUE;
    }
    void MakeImageSurface() {
        if (imageSurface_ != nullptr) cairo_surface_destroy(imageSurface_);
        imageSurface_ = nullptr;
        // An empty or zero-sized image leaves no surface, and OnDrawImage then paints only the
        // white holder.
        if (!image_ || image_->width <= 0 || image_->height <= 0) return;
        const WindowImage &img = *image_;
        imageSurface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
        auto *data = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(imageSurface_));
        const int32_t stride = cairo_image_surface_get_stride(imageSurface_) / 4;
        if (data == nullptr) return;
        for (int32_t y = 0; y < img.height; ++y)
            for (int32_t x = 0; x < img.width; ++x) {
                const uint8_t *p = img.rgb.data() + (static_cast<size_t>(y) * img.width + x) * 3;
                // Each RGB triple is packed as 0x00RRGGBB for RGB24. For example, bytes
                // 0x12,0x34,0x56 become 0x00123456.
                data[static_cast<size_t>(y) * stride + x] =
                    (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
            }
        cairo_surface_mark_dirty(imageSurface_);
    }

    WindowLayout layout_;
    GtkWidget *window_ = nullptr;
    GtkWidget *preview_ = nullptr;
    GtkWidget *image_area_ = nullptr;
    GtkWidget *dialog_ = nullptr;
    std::map<std::string, GtkWidget *> widgets_;
    std::vector<WindowPreviewSource> sources_;
    // Sources write into this buffer on each tick, and DrawFrame converts from it.
    std::vector<uint8_t> frame_;
    cairo_surface_t *surface_ = nullptr;
    cairo_surface_t *imageSurface_ = nullptr;
    // Zero means no preview timer is running.
    guint timer_ = 0;
};

}  // namespace

std::unique_ptr<PlatformWindow> WindowGtk_Create(const WindowLayout &layout) {
    // Returning null when no display opens makes PlatformWindow::create fall back to the headless
    // window.
    if (!GtkUsable()) return nullptr;
    return std::make_unique<GtkWindow_>(layout);
}
