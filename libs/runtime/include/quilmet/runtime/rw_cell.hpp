#pragma once
// A reader-writer cell. C++ locks do not poison, so a write guard marks the cell poisoned when an
// exception leaves its section; readers and writers still get in and decide how to recover.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quilmet::runtime {

template <class T>
class RwCell {
public:
    class ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwCell;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& o) noexcept
            : lock_(std::move(o.lock_)), cell_(std::exchange(o.cell_, nullptr)), exceptions_(o.exceptions_) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                cell_->poisoned_.store(true, std::memory_order_release);
            }
        }
        T& operator*() const { return cell_->value_; }
        T* operator->() const { return &cell_->value_; }

    private:
        friend class RwCell;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, RwCell* cell)
            : lock_(std::move(lock)), cell_(cell), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::shared_mutex> lock_;
        RwCell* cell_;
        int exceptions_;
    };

    RwCell() = default;
    explicit RwCell(T value) : value_(std::move(value)) {}
    RwCell(const RwCell&) = delete;
    RwCell& operator=(const RwCell&) = delete;

    ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), &value_); }
    // A read guard only when no writer holds the cell; never waits.
    std::optional<ReadGuard> try_read() const {
        std::shared_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return ReadGuard(std::move(lock), &value_);
    }
    WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), this); }
    std::optional<WriteGuard> try_write() {
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return WriteGuard(std::move(lock), this);
    }

    // Set when an exception left a write section; stays set until cleared.
    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
    std::atomic<bool> poisoned_{false};
};

}  // namespace quilmet::runtime
