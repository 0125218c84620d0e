// Notice registry (see notice_center.h). A delivery copies the name's
// observer list under the lock and calls each entry still registered; the
// job holds the state only weakly, so a notice posted to a centre destroyed
// before its delivery goes nowhere.
#include "notice_center.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "main_queue.h"

// Keeps its name so Remove can find its list; the live flag lets a delivery that already copied
// the list skip an entry removed after the copy.
struct NoticeEntry {
    std::string name;
    NoticeCenter::Handler handler;
    std::atomic<bool> live{true};
};

struct NoticeCenterState {
    std::mutex mu;
    std::map<std::string, std::vector<std::shared_ptr<NoticeEntry>>> observers;

    // Takes the lock itself, so callers must not hold it; an emptied list is erased, so a later
    // delivery for that name finds nothing and returns early.
    void Remove(const NoticeEntry *e) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = observers.find(e->name);
        if (it == observers.end()) return;
        auto &v = it->second;
        v.erase(std::remove_if(v.begin(), v.end(), [e](const auto &p) { return p.get() == e; }), v.end());
        if (v.empty()) observers.erase(it);
    }
};

NoticeObserver::NoticeObserver(std::weak_ptr<NoticeCenterState> center, std::shared_ptr<NoticeEntry> entry)
    : center_(std::move(center)), entry_(std::move(entry)) {}

// Unregisters whatever this handle held before taking the other's, so assigning an empty handle
// removes the observer.
NoticeObserver &NoticeObserver::operator=(NoticeObserver &&other) noexcept {
    if (this != &other) {
        remove();
        center_ = std::move(other.center_);
        entry_ = std::move(other.entry_);
    }
    return *this;
}

NoticeObserver::~NoticeObserver() { remove(); }

// The flag is cleared before the lock is taken, so a delivery running now skips the entry; with
// the centre gone only the flag changes. Resetting entry_ makes later calls return at once.
void NoticeObserver::remove() {
    if (!entry_) return;
    entry_->live.store(false);
    if (auto c = center_.lock()) c->Remove(entry_.get());
    entry_.reset();
    center_.reset();
}

bool NoticeObserver::active() const { return entry_ && entry_->live.load(); }

NoticeCenter &NoticeCenter::defaultCenter() {
    static NoticeCenter *c = new NoticeCenter(MainQueue::main());
    return *c;
}

NoticeCenter::NoticeCenter(MainQueue &queue) : queue_(queue), state_(std::make_shared<NoticeCenterState>()) {}

NoticeCenter::~NoticeCenter() = default;

NoticeObserver NoticeCenter::addObserver(const std::string &name, Handler handler) {
    // An empty handler yields an empty handle whose active() is false.
    if (!handler) return {};
    auto e = std::make_shared<NoticeEntry>();
    e->name = name;
    e->handler = std::move(handler);
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->observers[name].push_back(e);
    }
    return NoticeObserver(state_, std::move(e));
}

void NoticeCenter::post(const std::string &name, std::any object) {
    std::weak_ptr<NoticeCenterState> weak = state_;
    auto notice = std::make_shared<Notice>(Notice{name, std::move(object)});
    // The job holds the state weakly; if it has expired by delivery time the job returns without
    // calling anything.
    queue_.async([weak, notice] {
        auto st = weak.lock();
        if (!st) return;
        std::vector<std::shared_ptr<NoticeEntry>> targets;
        {
            std::lock_guard<std::mutex> lock(st->mu);
            auto it = st->observers.find(notice->name);
            if (it == st->observers.end()) return;
            // Copied so handlers run without the lock and may add or remove observers; ones added
            // now are told only from the next delivery.
            targets = it->second;
        }
        for (const auto &e : targets) {
            if (e->live.load()) e->handler(*notice);
        }
    });
}
