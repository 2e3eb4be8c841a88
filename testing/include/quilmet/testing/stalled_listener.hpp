#pragma once
// A local socket whose owner is alive but never accepts, its backlog filled by connections the
// double holds: a further connect is neither taken nor refused. Closing it refuses every connect
// still waiting on it.

#include <filesystem>
#include <vector>

namespace quilmet::testing {

class StalledListener {
public:
    explicit StalledListener(std::filesystem::path path);
    ~StalledListener() { close(); }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    // Bound, listening and with no room left in its backlog.
    bool stalled() const { return stalled_; }
    const std::filesystem::path& path() const { return path_; }
    // Closes the listener and the held connections and removes the socket file.
    void close();

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::vector<int> queued_;
    bool stalled_ = false;
};

}  // namespace quilmet::testing
