// Notices: observers registered by name, told on the main queue of every
// notice posted under that name (the application's notification centre).
//
// Contract: post() may be called from any thread and returns at once; the
// delivery is a job of the centre's queue, so notices reach observers in the
// order posted and always on that queue's thread. Observers of one name are
// told in the order they were added. An observer added or removed on the
// queue's thread takes effect for every delivery that has not started; one
// removed from another thread while its call runs lets that call finish.
// NoticeObserver is the registration: dropping it removes the observer. One
// lock guards the observer table; observers are called without it.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

class MainQueue;
struct NoticeCenterState;
struct NoticeEntry;

// Name of the notice the capture posts when a camera is plugged in.
inline constexpr const char *kNoticeNewCameraPlugin = "newcameraplugin";

struct Notice {
    std::string name;
    std::any object;  // what the poster attached, if anything
};

class NoticeObserver {
public:
    NoticeObserver() = default;
    NoticeObserver(const NoticeObserver &) = delete;
    NoticeObserver &operator=(const NoticeObserver &) = delete;
    NoticeObserver(NoticeObserver &&other) noexcept = default;
    NoticeObserver &operator=(NoticeObserver &&other) noexcept;
    ~NoticeObserver();

    void remove();
    bool active() const;

private:
    friend class NoticeCenter;
    NoticeObserver(std::weak_ptr<NoticeCenterState> center, std::shared_ptr<NoticeEntry> entry);
    std::weak_ptr<NoticeCenterState> center_;
    std::shared_ptr<NoticeEntry> entry_;
};

class NoticeCenter {
public:
    using Handler = std::function<void(const Notice &)>;

    // The process's centre, delivering on MainQueue::main(); never destroyed.
    static NoticeCenter &defaultCenter();

    explicit NoticeCenter(MainQueue &queue);
    NoticeCenter(const NoticeCenter &) = delete;
    NoticeCenter &operator=(const NoticeCenter &) = delete;
    ~NoticeCenter();

    [[nodiscard]] NoticeObserver addObserver(const std::string &name, Handler handler);
    void post(const std::string &name, std::any object = {});

private:
    MainQueue &queue_;
    std::shared_ptr<NoticeCenterState> state_;
};
