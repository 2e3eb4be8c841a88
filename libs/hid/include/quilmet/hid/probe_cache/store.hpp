#pragma once
// Where the probe cache lives across restarts: "probe-cache.json" in the profile's data folder,
// read whole at start and replaced whole, atomically, after a pass changed it. Without a home
// directory there is no store and the cache lives in memory only.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/hid/probe_cache/format.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

inline constexpr std::string_view kProbeCacheTarget = "quilmet_hid::probe_cache";
inline constexpr std::string_view kProbeCacheFileName = "probe-cache.json";
inline constexpr std::uint32_t PROBE_CACHE_VERSION = 4;

class ProbeCacheStore {
public:
    virtual ~ProbeCacheStore() = default;
    // Never fails: a missing or unreadable file gives the empty snapshot of the current version.
    virtual ProbeCacheSnapshot load_probe_cache() const = 0;
    // The file holds exactly the snapshot's document afterwards, or the failure text says why not
    // ("{path}: {error}"); the old file is never left partly written.
    virtual Result<void, std::string> store_probe_cache(const ProbeCacheSnapshot& snapshot) const = 0;
};

class FileProbeCacheStore final : public ProbeCacheStore {
public:
    explicit FileProbeCacheStore(std::filesystem::path path) : path_(std::move(path)) {}
    ProbeCacheSnapshot load_probe_cache() const override;
    Result<void, std::string> store_probe_cache(const ProbeCacheSnapshot& snapshot) const override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The data directory of the home directory, the profile's folder, "probe-cache.json"; no store
// (and a warning) without a home directory. Touches no file.
std::shared_ptr<const ProbeCacheStore> open_probe_cache_store(core::config::BuildProfile profile,
                                                              const core::config::Environment& env,
                                                              const core::config::UserDatabase& users);
std::shared_ptr<const ProbeCacheStore> open_probe_cache_store();

}  // namespace quilmet::hid
